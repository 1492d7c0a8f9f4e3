// Canonicalising a URL: output buffers, and the steps that write each
// component of a URL in its canonical form.
#ifndef TALLYHUB_URL_URL_CANON_H_
#define TALLYHUB_URL_URL_CANON_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "url/url_parse.h"

namespace url {

// An append-only buffer of characters that grows by doubling (from 16). A
// capacity above 2^30 - 1 is never requested: a character that would need one
// is dropped.
template <typename T>
class CanonOutputT {
 public:
  static constexpr int32_t kMaxCapacity = (1 << 30) - 1;

  virtual ~CanonOutputT() = default;
  // Makes room for `capacity` characters, keeping the written ones.
  virtual void Resize(int32_t capacity) = 0;

  void push_back(T c) {
    if (length_ >= capacity_ && !Grow(1)) return;
    buffer_[length_++] = c;
  }
  void Append(const T* text, int32_t count) {
    for (int32_t i = 0; i < count; ++i) push_back(text[i]);
  }
  // Inserts `count` characters at `position` (<= length).
  void Insert(int32_t position, const T* text, int32_t count) {
    if (length_ + count > capacity_ && !Grow(count)) return;
    std::memmove(buffer_ + position + count, buffer_ + position,
                 sizeof(T) * static_cast<size_t>(length_ - position));
    std::memcpy(buffer_ + position, text, sizeof(T) * static_cast<size_t>(count));
    length_ += count;
  }

  T at(int32_t i) const { return buffer_[i]; }
  const T* data() const { return buffer_; }
  T* data() { return buffer_; }
  int32_t length() const { return length_; }
  int32_t capacity() const { return capacity_; }
  // Cuts the written text to `length` (<= the current length).
  void set_length(int32_t length) { length_ = length; }

 protected:
  bool Grow(int32_t additional) {
    int64_t needed = static_cast<int64_t>(length_) + additional;
    if (needed > kMaxCapacity) return false;
    int64_t capacity = capacity_ == 0 ? 16 : capacity_;
    while (capacity < needed) capacity *= 2;
    // Doubling past the limit is never asked for: the text stops growing.
    if (capacity > kMaxCapacity) return false;
    Resize(static_cast<int32_t>(capacity));
    return capacity_ >= needed;
  }

  T* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
};

// Keeps the first N characters inline and moves to the heap beyond.
template <typename T, int N>
class RawCanonOutputT : public CanonOutputT<T> {
 public:
  RawCanonOutputT() {
    this->buffer_ = inline_;
    this->capacity_ = N;
  }
  void Resize(int32_t capacity) override {
    auto grown = std::make_unique<T[]>(static_cast<size_t>(capacity));
    std::memcpy(grown.get(), this->buffer_, sizeof(T) * static_cast<size_t>(this->length_));
    heap_ = std::move(grown);
    this->buffer_ = heap_.get();
    this->capacity_ = capacity;
  }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
};

using CanonOutput = CanonOutputT<char>;
using CanonOutput16 = CanonOutputT<char16_t>;
template <int N>
using RawCanonOutput = RawCanonOutputT<char, N>;
template <int N>
using RawCanonOutput16 = RawCanonOutputT<char16_t, N>;

// Writes into a std::string; Complete cuts it to the written length.
class StdStringCanonOutput : public CanonOutputT<char> {
 public:
  explicit StdStringCanonOutput(std::string* text) : text_(text) {
    text_->clear();
  }
  void Resize(int32_t capacity) override {
    text_->resize(static_cast<size_t>(capacity));
    buffer_ = text_->data();
    capacity_ = capacity;
  }
  void Complete() { text_->resize(static_cast<size_t>(length_)); }

 private:
  std::string* text_;
};

// A piece of some input text: absent when len is -1.
struct UrlPiece {
  UrlPiece() = default;
  UrlPiece(const char* data, int32_t len) : data(data), len(len) {}
  static UrlPiece Of(const char* spec, const UrlComponent& component) {
    return component.is_valid() ? UrlPiece(spec + component.begin, component.len) : UrlPiece();
  }
  bool present() const { return len >= 0; }

  const char* data = nullptr;
  int32_t len = -1;
};

// Canonicalises `spec`: removes tabs and newlines, finds the kind of URL and
// writes its canonical text. Returns whether the URL is valid; `parsed`
// receives the components of the written text.
bool Canonicalize(const char* spec, int32_t length, bool trim_path_end, CanonOutput* output,
                  ParsedUrl* parsed);

// The components of one URL to canonicalise, each from any text.
struct UrlPieces {
  UrlPiece scheme, username, password, host, port, path, query, ref;
};
// Writes a standard URL from its pieces (also used to replace a piece).
bool CanonicalizeStandardUrl(const UrlPieces& pieces, CanonOutput* output, ParsedUrl* parsed);
// Writes a file URL from its pieces.
bool CanonicalizeFileUrl(const UrlPieces& pieces, CanonOutput* output, ParsedUrl* parsed);

// Component steps; each appends to `output`, sets `out` to the range it wrote
// (without its separator) and returns whether the component is valid.
bool CanonicalizeScheme(UrlPiece scheme, CanonOutput* output, UrlComponent* out);
bool CanonicalizeUserInfo(UrlPiece username, UrlPiece password, CanonOutput* output,
                          UrlComponent* out_username, UrlComponent* out_password);
bool CanonicalizeHost(UrlPiece host, CanonOutput* output, UrlComponent* out);
bool CanonicalizePort(UrlPiece port, int default_port, CanonOutput* output, UrlComponent* out);
bool CanonicalizePath(UrlPiece path, CanonOutput* output, UrlComponent* out);
void CanonicalizeQuery(UrlPiece query, CanonOutput* output, UrlComponent* out);
void CanonicalizeRef(UrlPiece ref, CanonOutput* output, UrlComponent* out);

}  // namespace url

#endif  // TALLYHUB_URL_URL_CANON_H_
