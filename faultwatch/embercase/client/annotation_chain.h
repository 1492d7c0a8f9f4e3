// Annotations the handler reads from this process's memory: named values
// linked into one process-wide list that the ModuleCrashInfo record points
// at. Records are added lock-free and never removed.
//
// Layouts (part of the interface with the handler):
//   Annotation, 32 bytes: link (next record, 0 while not listed), name (a
//     NUL-terminated string), value buffer, size (valid bytes, unsigned
//     32-bit), type (16-bit, 1 = text), 16 bits of 0.
//   AnnotationChain, 72 bytes: the address of its tail record, then the head
//     record (whose link is the first listed annotation, or the tail) and the
//     tail record, both otherwise all 0.
#ifndef EMBERCASE_CLIENT_ANNOTATION_CHAIN_H_
#define EMBERCASE_CLIENT_ANNOTATION_CHAIN_H_

#include <cstddef>
#include <cstdint>

namespace embercase {

class Annotation {
 public:
  enum class Type : uint16_t { kInvalid = 0, kString = 1 };

  constexpr Annotation() = default;
  constexpr Annotation(Type type, const char* name, void* value)
      : name_(name), value_(value), type_(type) {}
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  // Stores the size, then lists the record (the first time only). Callers
  // that write the value buffer do so before they set the size.
  void SetSize(uint32_t size);

  const char* name() const { return name_; }
  void* value() const { return value_; }
  uint32_t size() const { return size_; }
  Type type() const { return type_; }
  const Annotation* link() const { return link_; }

 private:
  friend class AnnotationChain;

  Annotation* link_ = nullptr;
  const char* name_ = nullptr;
  void* value_ = nullptr;
  uint32_t size_ = 0;
  Type type_ = Type::kInvalid;
  uint16_t reserved_ = 0;
};
static_assert(sizeof(Annotation) == 32);

// A text annotation with a value buffer of kCapacity bytes of its own.
template <size_t kCapacity>
class StringAnnotation : public Annotation {
 public:
  explicit constexpr StringAnnotation(const char* name)
      : Annotation(Type::kString, name, buffer_) {}

  char* buffer() { return buffer_; }
  static constexpr size_t capacity() { return kCapacity; }

 private:
  char buffer_[kCapacity] = {};
};

class AnnotationChain {
 public:
  // The process's list, made on the first call and stored in the
  // ModuleCrashInfo record; never freed. The first call must not race another
  // (the crash library makes it under its crash-handler mutex).
  static AnnotationChain* Get();

  // Lists `annotation` at the front; does nothing when it is listed already.
  // Safe against concurrent additions.
  void Add(Annotation* annotation);

  // The first listed record, or the tail when none is.
  const Annotation* first() const;
  const Annotation* tail() const { return &tail_; }

 private:
  AnnotationChain();

  Annotation* tail_pointer_;
  Annotation head_;
  Annotation tail_;
};

}  // namespace embercase

#endif  // EMBERCASE_CLIENT_ANNOTATION_CHAIN_H_
