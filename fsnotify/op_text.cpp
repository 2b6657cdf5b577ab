/*
 * Turns a bit set into text by walking a table whose row order, not the bit values, orders the
 * names: 6 gives "REMOVE|WRITE".
 */
#include "fsnotify/fsnotify.h"

namespace fsnotify {

std::string opText(uint32_t ops) {
  static constexpr struct {
    Op op;
    const char* text;
  } kOrder[] = {{Create, "CREATE"},
                {Remove, "REMOVE"},
                {Write, "WRITE"},
                {Rename, "RENAME"},
                {Chmod, "CHMOD"}};
  std::string out;
  for (const auto& o : kOrder) {
    if ((ops & o.op) == 0) continue;
    if (!out.empty()) out += '|';
    out += o.text;
  }
  // Bits without a table row add nothing, so 32 alone also ends up here empty.
  return out.empty() ? "[no events]" : out;
}

}  // namespace fsnotify
