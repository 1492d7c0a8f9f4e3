// Session identifiers: 36 lower-case letters drawn uniformly at random.
#ifndef TALLYHUB_METRICSRECORDER_SESSION_ID_GENERATOR_H_
#define TALLYHUB_METRICSRECORDER_SESSION_ID_GENERATOR_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbra::games::metricsrecorder {

class SessionIdGenerator {
 public:
  virtual ~SessionIdGenerator() = default;
  virtual std::string GenerateSessionId() = 0;
};

class BaseSessionIdGenerator : public SessionIdGenerator {
 public:
  // Safe to call from several threads at once.
  std::string GenerateSessionId() override;
};

// `length` characters, each drawn independently and uniformly from `alphabet`
// with the process-wide random bit generator. Safe to call from several
// threads at once. REQUIRES: `alphabet` is not empty when `length` is not 0.
std::string RandomString(size_t length, std::string_view alphabet);

}  // namespace nimbra::games::metricsrecorder

#endif  // TALLYHUB_METRICSRECORDER_SESSION_ID_GENERATOR_H_
