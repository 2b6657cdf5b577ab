// Reading an answer's body within the exchange's deadline, apart from the system's
// HTTP client, whose calls it makes through BodySource.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "upload/form.h"

namespace upload {

using BodyClock = std::chrono::steady_clock;

// The HTTP client's two calls for an answer's body. Each may wait for the server, for
// at most the `budget` it is given; a server that sends a byte now and then can make
// it wait that long again for every byte, so a call is never given more than the time
// left.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The most bytes read() takes at once.
  virtual size_t capacity() const = 0;
  // How many bytes can be read without waiting; 0 at the end of the body, none when
  // the call failed or ran out of time.
  virtual std::optional<size_t> available(std::chrono::milliseconds budget) = 0;
  // Reads up to `most` bytes (at most capacity()); empty at the end of the body, none
  // when the call failed or ran out of time. The bytes stay valid until the next call.
  virtual std::optional<std::string_view> read(size_t most, std::chrono::milliseconds budget) = 0;
};

// Reads the body into `collector` until it ends, the collector wants no more, a call
// fails, or `deadline` (on the clock `now`) has come. None of these is an error: what
// was read until then is the body.
void readBody(BodySource& source, BodyCollector& collector, BodyClock::time_point deadline,
              const std::function<BodyClock::time_point()>& now);

}  // namespace upload
