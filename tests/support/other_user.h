// For tests that run a program as another user (hwrosterd on a database it
// may not write; PostgreSQL's programs, which refuse root). The checkout,
// its build tree and TMPDIR may each sit in a folder that only its owner
// may enter (a home folder of mode 0700, a TMPDIR of one's own), so what
// that user needs goes into a folder made for it where it can reach it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// Each takes the caller itself as the user when uid and gid are the
// caller's (a test run without root): then no identity changes.

// Whether the user (uid, gid, no supplementary groups) may access path as
// access(2) with mode says; the kernel is asked in a child that becomes the
// user, so every folder on the way counts.
bool user_can_access(uid_t uid, gid_t gid, const std::string& path, int mode);

// A new folder NAME-XXXXXX of mode 0700, owned by the caller, in the
// temporary folder ($TMPDIR, else /tmp) or, when the user cannot pass
// through that (or the path would be longer than longest characters, when
// that is not 0), in /tmp. Empty, with why set, when neither serves.
std::string make_dir_for_user(uid_t uid, gid_t gid, const std::string& name, std::string& why,
                              size_t longest = 0);

// In a child before exec: becomes the user (no supplementary groups) and
// moves into dir, so the caller's working folder is not needed either.
bool become_user(uid_t uid, gid_t gid, const std::string& dir, std::string& error);

// A scratch folder for the user, removed with its contents: owned by the
// caller, mode 0711 (the user passes through; it may neither list nor
// write it).
class UserScratch {
 public:
  UserScratch(uid_t uid, gid_t gid);
  ~UserScratch();
  UserScratch(const UserScratch&) = delete;
  UserScratch& operator=(const UserScratch&) = delete;

  const std::string& path() const { return path_; }  // empty on failure
  const std::string& why() const { return why_; }

  // A copy of program in the folder, mode 0755, for the user to run;
  // empty, with why() set, on failure.
  std::string copy_program(const std::string& program);
  // become_user into this folder, for a before_exec.
  std::function<bool(std::string& error)> become() const;

 private:
  uid_t uid_;
  gid_t gid_;
  std::string path_, why_;
};
