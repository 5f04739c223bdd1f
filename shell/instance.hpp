#pragma once

// Single instance over the session bus. The first copy owns the bus name of
// the application's identifier; a later launch finds the name taken, hands
// its arguments and working directory to the owner and ends. Without a
// session bus every launch runs on its own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tlw::shell {

class InstanceGuard {
 public:
  enum class Role {
    Primary,    // owns the name; forwarded launches arrive through the callback
    Forwarded,  // another copy owns the name and has received this launch
    Alone,      // no session bus: runs without a guard
    Failed,     // another copy owns the name but did not take this launch
  };

  // Receives a forwarded launch: its arguments (without the program name)
  // and working directory. Called on a thread of the guard's own; the
  // callback hands the work over to where it belongs.
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Claims the name for `app_id` (reverse-domain form). When another copy
  // owns it, forwards `args` and `cwd` to it.
  InstanceGuard(const std::string& app_id, const std::vector<std::string>& args,
                const std::string& cwd, Callback callback);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  Role role() const;
  // Why forwarding failed (Failed), or why there is no guard (Alone).
  const std::string& detail() const;

  // Gives the name up at once, so that a successor process can own it. Safe
  // from any thread, also while the main loop is blocked.
  void release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Releases the name of the process's primary guard, if any; used right
// before the process replaces itself.
void release_instance_name();

}  // namespace tlw::shell
