#include "upload/read_body.h"

#include <algorithm>

namespace upload {

void readBody(BodySource& source, BodyCollector& collector, BodyClock::time_point deadline,
              const std::function<BodyClock::time_point()>& now) {
  // The time left, rounded up to whole milliseconds; none once the deadline has come.
  const auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    const BodyClock::duration d = deadline - now();
    if (d <= BodyClock::duration::zero()) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(d);
  };
  for (;;) {
    auto budget = left();
    if (!budget) return;
    // Asking what is there first makes each read return what has arrived.
    const std::optional<size_t> ready = source.available(*budget);
    if (!ready || *ready == 0) return;
    budget = left();
    if (!budget) return;
    const size_t most = std::min(*ready, collector.wanted(source.capacity()));
    const std::optional<std::string_view> piece = source.read(most, *budget);
    if (!piece || piece->empty()) return;
    if (!collector.add(*piece)) return;
  }
}

}  // namespace upload
