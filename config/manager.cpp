#include <mutex>

#include "common/fs.h"
#include "common/log.h"
#include "config/config.h"
#include "config/json_codec.h"

namespace config {

using common::cat;

common::Result<std::unique_ptr<Manager>> NewManager() {
  auto exe = common::fs::executablePath();
  if (!exe) return common::failWrap("config: resolve executable path", exe.error());
  return Manager::newManagerAt(common::fs::joinPath(common::fs::dirName(*exe), "config.json"));
}

std::unique_ptr<Manager> Manager::newManagerAt(std::string path) {
  auto m = std::make_unique<Manager>(Tag{}, std::move(path));
  if (auto st = m->reload(); !st) {
    common::log::print(cat("config: could not read ", m->path_, " (", st.error().text(),
                           "); using empty defaults"));
    std::unique_lock lock(m->mu_);
    m->current_ = std::make_shared<const Config>();
  }
  return m;
}

Config Manager::Current() const {
  std::shared_lock lock(mu_);
  return current_ ? *current_ : Config{};
}

common::Status Manager::Save(ConfigPtr cfg) {
  if (!cfg) return common::fail("config: marshal: no record");
  const std::string bytes = encodeConfig(*cfg);
  if (auto st = common::fs::writeFileInPlace(path_, bytes); !st) {
    return common::failWrap(cat("config: write ", path_), st.error());
  }
  std::unique_lock lock(mu_);
  current_ = std::move(cfg);
  return {};
}

common::Status Manager::reload() {
  auto bytes = common::fs::readFile(path_);
  if (!bytes) return common::failWrap("read", bytes.error());
  auto decoded = decodeConfig(*bytes);
  if (!decoded) return common::failWrap("parse", decoded.error());
  auto fresh = std::make_shared<const Config>(std::move(*decoded));
  std::unique_lock lock(mu_);
  current_ = std::move(fresh);
  return {};
}

}  // namespace config
