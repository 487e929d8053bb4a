# Run at build time (cmake -P), not at configure time, so that a build after
# a new commit names that commit. Writes OUTPUT, a header that defines
# ROSTERCTL_COMMIT as "g" and the short hash of SOURCE_DIR's checked-out
# commit, or as "" when SOURCE_DIR is not the top of a git checkout (a
# source tarball; also a tree unpacked inside some other repository) or git
# is missing; and TEXT_OUTPUT, the same text alone, for the package
# version. Both files change only when the commit does, so nothing is
# rebuilt otherwise. The working tree's uncommitted changes are not part of
# the name.
set(commit "")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND "${git_program}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE top_status ERROR_QUIET)
  if(top_status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(top_status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND "${git_program}" -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE hash_status ERROR_QUIET)
    if(hash_status EQUAL 0 AND hash MATCHES "^[0-9a-f]+$")
      set(commit "g${hash}")
    endif()
  endif()
endif()
file(WRITE "${OUTPUT}.new" "#define ROSTERCTL_COMMIT \"${commit}\"\n")
file(WRITE "${TEXT_OUTPUT}.new" "${commit}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(COPY_FILE "${TEXT_OUTPUT}.new" "${TEXT_OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new" "${TEXT_OUTPUT}.new")
