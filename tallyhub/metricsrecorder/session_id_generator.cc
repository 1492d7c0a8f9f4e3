#include "metricsrecorder/session_id_generator.h"

#include "absl/base/thread_annotations.h"
#include "absl/random/random.h"
#include "absl/random/uniform_int_distribution.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace nimbra::games::metricsrecorder {
namespace {

constexpr size_t kSessionIdLength = 36;
constexpr std::string_view kSessionIdAlphabet = "abcdefghijklmnopqrstuvwxyz";

// The bit generator has no lock of its own and every draw changes its state,
// so draws of different threads are kept apart here.
struct SharedBitGen {
  absl::Mutex mutex;
  absl::BitGen bits ABSL_GUARDED_BY(mutex);
};

SharedBitGen& ProcessBitGen() {
  static auto* shared = new SharedBitGen();
  return *shared;
}

}  // namespace

std::string RandomString(size_t length, std::string_view alphabet) {
  std::string result(length, '\0');
  if (length == 0) return result;
  CHECK(!alphabet.empty()) << "RandomString needs a non-empty alphabet";
  absl::uniform_int_distribution<size_t> index(0, alphabet.size() - 1);
  SharedBitGen& shared = ProcessBitGen();
  absl::MutexLock lock(&shared.mutex);
  for (char& c : result) c = alphabet[index(shared.bits)];
  return result;
}

std::string BaseSessionIdGenerator::GenerateSessionId() {
  return RandomString(kSessionIdLength, kSessionIdAlphabet);
}

}  // namespace nimbra::games::metricsrecorder
