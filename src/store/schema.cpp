/*
 * Brings a database to the wanted schema version in one exclusive transaction. The version is read
 * first without the lock, so that a database already up to date is never locked, and again under
 * it, since only that reading can decide which migrations run.
 */
#include "store/schema.h"

#include "store/store.h"

bool ensure_schema(SchemaSession& session, const std::string& name, std::string& error,
                   int64_t target) {
  auto newer = [&](int64_t version) {
    error = "database " + name + " has schema version " + std::to_string(version) +
            ", newer than this program knows (" + std::to_string(kSchemaVersion) + ")";
    return false;
  };
  int64_t version = session.version();
  if (version > kSchemaVersion) return newer(version);
  if (version >= target) return true;
  session.begin_exclusive();
  try {
    // Read again under the lock: another server may have been first.
    version = session.version();
    if (version == 0 && session.holds_other_tables()) {
      session.rollback();
      error = "database " + name + " is not an hwroster database (it holds other tables)";
      return false;
    }
    if (version >= target) {
      session.rollback();
      return version <= kSchemaVersion || newer(version);
    }
    for (int64_t v = version; v < target; ++v) session.migrate(v);
    // version still holds what was found before the migrations, so 0 here means a new database.
    if (version == 0) {
      for (const auto& [type, description] : kBuiltinPartTypes)
        session.tx().insert_part_type(type, description);
    }
    session.set_version(target);
    session.commit();
  } catch (...) {
    session.rollback();
    throw;
  }
  return true;
}
