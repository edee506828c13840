// One gzip member decoded with zlib. The member's end (Z_STREAM_END) is the
// end of the stream: trailing bytes, a second member included, are never
// decoded, so concatenated or padded files cannot smuggle in more data.
#include <zlib.h>

#include <cstring>

#include "platform/archive/archive.h"

namespace vesnar::platform::archive {

struct GzipSource::State {
  explicit State(ByteSource& source) : inner(source) {}
  ~State() { inflateEnd(&stream); }
  ByteSource& inner;
  z_stream stream{};
  char input[kFileBufferBytes];
  bool finished = false;
};

Result<std::unique_ptr<GzipSource>> GzipSource::create(ByteSource& inner) {
  auto state = std::make_unique<State>(inner);
  // 16 + MAX_WBITS: gzip wrapper only; zlib or raw deflate data is refused.
  if (inflateInit2(&state->stream, 16 + MAX_WBITS) != Z_OK) {
    std::string why = state->stream.msg ? state->stream.msg : "out of memory";
    // inflateEnd on a failed init is harmless.
    return std::unexpected(Error{"failed to start gzip decoder: " + why});
  }
  return std::unique_ptr<GzipSource>(new GzipSource(std::move(state)));
}

GzipSource::GzipSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipSource::~GzipSource() = default;

Result<std::size_t> GzipSource::read(std::span<char> out) {
  State& s = *state_;
  if (s.finished || out.empty()) return 0;
  z_stream& z = s.stream;
  // zlib takes at most uInt bytes per call.
  std::size_t want = std::min<std::size_t>(out.size(), 1u << 30);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(want);
  while (z.avail_out == want) {
    if (z.avail_in == 0) {
      auto got = s.inner.read(std::span<char>(s.input, sizeof s.input));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(Error{"unexpected end of gzip stream"});
      z.next_in = reinterpret_cast<Bytef*>(s.input);
      z.avail_in = static_cast<uInt>(*got);
    }
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.finished = true;
      break;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    if (rc == Z_MEM_ERROR) return std::unexpected(Error{"out of memory while decoding gzip data"});
    return std::unexpected(Error{std::string("corrupt gzip data: ") + (z.msg ? z.msg : "invalid data")});
  }
  return want - z.avail_out;
}

}  // namespace vesnar::platform::archive
