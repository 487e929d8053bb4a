/*
 * Switches a child process to another user and prepares folders that user can reach. change_ids()
 * does the switch for both become_user() and user_can_access(). make_dir_for_user() uses the
 * latter to choose a parent folder, and UserScratch wraps the result with cleanup and a hook for
 * the child. Since the switch cannot be undone, become_user() belongs in a child process.
 */
#include "support/other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Already that user (a test run without root): nothing to change.
bool is_caller(uid_t uid, gid_t gid) { return geteuid() == uid && getegid() == gid; }

// The order matters: after setuid() the process is no longer root and could not change its groups.
// The && chain stops at the first failure, leaving errno for the caller's message.
bool change_ids(uid_t uid, gid_t gid) {
  return is_caller(uid, gid) || (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0);
}

}  // namespace

bool become_user(uid_t uid, gid_t gid, const std::string& dir, std::string& error) {
  if (!change_ids(uid, gid)) {
    error = "cannot become user " + std::to_string(uid) + ": " + std::strerror(errno);
    return false;
  }
  // Done after the switch, so the folder is entered with the user's rights and not the caller's.
  if (chdir(dir.c_str()) != 0) {
    error = "user " + std::to_string(uid) + " cannot enter " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool user_can_access(uid_t uid, gid_t gid, const std::string& path, int mode) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // access() checks the real ids, which setuid() by root changes along with the effective ones.
    // _exit() skips the exit handlers and stream buffers copied from the parent.
    _exit(change_ids(uid, gid) && access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt the wait. Trying again avoids a wrong "no" and an unreaped child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string make_dir_for_user(uid_t uid, gid_t gid, const std::string& name, std::string& why,
                              size_t longest) {
  std::vector<std::string> parents;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) parents.push_back(temp.string());
  // Adds /tmp as the second choice, unless the temporary folder is already /tmp.
  if (parents.empty() || parents.front() != "/tmp") parents.push_back("/tmp");
  why = "no folder for user " + std::to_string(uid) + " in";
  for (const std::string& parent : parents) {
    // mkdtemp() replaces the X's in place, so this template already has the final path's length
    // for the check below.
    std::string tmpl = parent + "/" + name + "-XXXXXX";
    if (!user_can_access(uid, gid, parent, X_OK)) {
      why += " " + parent + " (closed to that user)";
    } else if (longest > 0 && tmpl.size() > longest) {
      why += " " + parent + " (a path longer than " + std::to_string(longest) + " characters)";
    } else if (mkdtemp(tmpl.data()) == nullptr) {
      why += " " + parent + " (mkdtemp: " + std::strerror(errno) + ")";
    } else {
      // why has been collecting a reason for each rejected parent; success discards them.
      why.clear();
      return tmpl;
    }
  }
  return "";
}

UserScratch::UserScratch(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
  path_ = make_dir_for_user(uid, gid, "rosterctl-user", why_);
  // mkdtemp() makes the folder with mode 0700, which would shut the user out. If the change fails,
  // the folder is removed and the empty path marks the object as unusable.
  if (!path_.empty() && chmod(path_.c_str(), 0711) != 0) {
    why_ = "chmod " + path_ + ": " + std::strerror(errno);
    rmdir(path_.c_str());
    path_.clear();
  }
}

UserScratch::~UserScratch() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string UserScratch::copy_program(const std::string& program) {
  if (path_.empty()) return "";
  const std::string copy = path_ + "/" + fs::path(program).filename().string();
  std::error_code ec;
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  // Set explicitly, so the user can run the copy even if the original's mode would not allow it.
  if (!ec) fs::permissions(copy, fs::perms(0755), ec);
  if (ec) {
    why_ = "copy " + program + " to " + copy + ": " + ec.message();
    return "";
  }
  return copy;
}

std::function<bool(std::string& error)> UserScratch::become() const {
  // Captures values instead of this, so the hook stays usable apart from the object. The folder
  // itself must still exist when it runs.
  return [uid = uid_, gid = gid_, dir = path_](std::string& error) {
    return become_user(uid, gid, dir, error);
  };
}
