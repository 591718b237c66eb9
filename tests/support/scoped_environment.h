#pragma once
// Sets or removes an environment variable for the lifetime of the object and
// puts back the earlier state after, so that a child process started meanwhile
// (which inherits the environment) sees the test's value.

#include <cstdlib>
#include <optional>
#include <string>

namespace orvel::test {

class ScopedEnvironment {
 public:
  // nullopt removes the variable.
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orvel::test
