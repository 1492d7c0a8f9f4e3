// The value operations through which the sketches handle their values.
//
// DefaultOps<int64_t> is stateless: it is only its table of operations. All
// integer arithmetic wraps in two's complement. The byte form of a value is the
// value reinterpreted as unsigned 64-bit and written as a base-128 varint of 1
// to 10 bytes.
#ifndef TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_DEFAULT_OPS_H_
#define TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_DEFAULT_OPS_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "absl/strings/string_view.h"
#include "google/protobuf/io/coded_stream.h"

namespace tessarin::aggregation {

template <typename T>
class Ops {
 public:
  virtual ~Ops() = default;

  virtual bool SupportsCopy() const = 0;
  virtual void Copy(const T& from, T* to) const = 0;
  virtual void CopyAssign(const T& from, T* to) const = 0;
  // Releases what a value holds; nothing for plain numbers.
  virtual void Destroy(T* value) const = 0;

  virtual bool SupportsSerialization() const = 0;
  // Appends the byte form of `value` to `out`.
  virtual void AppendToString(const T& value, std::string* out) const = 0;
  virtual bool SupportsStreamSerialization() const = 0;
  virtual void SerializeToStream(const T& value,
                                 google::protobuf::io::CodedOutputStream* out) const = 0;
  // Reads a value from the start of `bytes`: the number of bytes consumed, or
  // -1 when no value could be read.
  virtual int ParseFromBytes(absl::string_view bytes, T* value) const = 0;

  virtual bool SupportsOrdering() const = 0;
  virtual bool SupportsDifference() const = 0;
  // out = b - a.
  virtual void Difference(const T& a, const T& b, T* out) const = 0;
  // out = a + b.
  virtual void Sum(const T& a, const T& b, T* out) const = 0;

  virtual bool SupportsComparison() const = 0;
  virtual bool LessThan(const T& a, const T& b) const = 0;
  virtual bool Equal(const T& a, const T& b) const = 0;

  virtual bool SupportsAccumulation() const = 0;
  virtual void SetZero(T* value) const = 0;
  // b += a.
  virtual void Accumulate(const T& a, T* b) const = 0;
  // b -= a.
  virtual void Subtract(const T& a, T* b) const = 0;

  virtual bool SupportsScaling() const = 0;
  // value = n * value.
  virtual void Scale(int n, T* value) const = 0;
  // out += n * a.
  virtual void AccumulateScaled(const T& a, int n, T* out) const = 0;

  virtual bool SupportsHashing() const = 0;
  virtual uint64_t Hash(const T& value) const = 0;
  virtual int64_t ByteSize(const T& value) const = 0;
  // A DefaultOpsType.Id.
  virtual int TypeId() const = 0;
  // A CustomValueType.Id; 0 for the built-in types.
  virtual int CustomTypeId() const = 0;
};

namespace internal {

// Copying, ordering and arithmetic of built-in integers; arithmetic goes
// through the unsigned type so that it wraps instead of overflowing.
template <typename T>
class BuiltInNumericOpsBase : public Ops<T> {
  static_assert(std::is_integral_v<T>);
  using Unsigned = std::make_unsigned_t<T>;

  static T Wrap(Unsigned value) { return static_cast<T>(value); }
  static Unsigned U(T value) { return static_cast<Unsigned>(value); }

 public:
  bool SupportsCopy() const override { return true; }
  void Copy(const T& from, T* to) const override { *to = from; }
  void CopyAssign(const T& from, T* to) const override { *to = from; }
  void Destroy(T*) const override {}

  bool SupportsOrdering() const override { return true; }
  bool SupportsDifference() const override { return true; }
  void Difference(const T& a, const T& b, T* out) const override { *out = Wrap(U(b) - U(a)); }
  void Sum(const T& a, const T& b, T* out) const override { *out = Wrap(U(a) + U(b)); }

  bool SupportsComparison() const override { return true; }
  bool LessThan(const T& a, const T& b) const override { return a < b; }
  bool Equal(const T& a, const T& b) const override { return a == b; }

  bool SupportsAccumulation() const override { return true; }
  void SetZero(T* value) const override { *value = 0; }
  void Accumulate(const T& a, T* b) const override { *b = Wrap(U(*b) + U(a)); }
  void Subtract(const T& a, T* b) const override { *b = Wrap(U(*b) - U(a)); }

  bool SupportsScaling() const override { return true; }
  void Scale(int n, T* value) const override { *value = Wrap(U(static_cast<T>(n)) * U(*value)); }
  void AccumulateScaled(const T& a, int n, T* out) const override {
    *out = Wrap(U(*out) + U(static_cast<T>(n)) * U(a));
  }

  bool SupportsHashing() const override { return true; }
  int64_t ByteSize(const T&) const override { return sizeof(T); }
  int CustomTypeId() const override { return 0; }
};

}  // namespace internal

template <typename T>
class BaseDefaultOps : public internal::BuiltInNumericOpsBase<T> {};

template <typename T>
class DefaultOps;

template <>
class DefaultOps<int64_t> final : public BaseDefaultOps<int64_t> {
 public:
  bool SupportsSerialization() const override { return true; }
  void AppendToString(const int64_t& value, std::string* out) const override;
  bool SupportsStreamSerialization() const override { return true; }
  void SerializeToStream(const int64_t& value,
                         google::protobuf::io::CodedOutputStream* out) const override;
  int ParseFromBytes(absl::string_view bytes, int64_t* value) const override;
  uint64_t Hash(const int64_t& value) const override;
  int TypeId() const override;
};

// The byte form of `value` read from all of `bytes`: false when `bytes` is not
// exactly one varint.
bool ParseExactByteForm(absl::string_view bytes, int64_t* value);

}  // namespace tessarin::aggregation

#endif  // TALLYHUB_TESSARIN_AGGREGATION_PUBLIC_DEFAULT_OPS_H_
