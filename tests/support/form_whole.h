// The upload form's pieces put together as a whole, for the tests and fuzz targets
// that check the bytes on the wire (the product streams the file between the frame's
// head and tail, and judges a body as it was collected).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "upload/form.h"

namespace testutil {

// head + file bytes + tail.
inline std::string multipartBody(std::string_view boundary, std::string_view apiKey,
                                 std::string_view path, std::string_view fileBytes) {
  const upload::MultipartFrame f = upload::multipartFrame(boundary, apiKey, path);
  std::string out;
  out.reserve(f.head.size() + fileBytes.size() + f.tail.size());
  out += f.head;
  out += fileBytes;
  out += f.tail;
  return out;
}

// The verdict on a body that arrived whole.
inline upload::Verdict judgeAnswer(int statusCode, std::string_view body, std::string_view path) {
  return upload::judgeAnswer(
      statusCode, upload::AnswerBody{std::string(body), false, std::nullopt, std::nullopt}, path);
}

}  // namespace testutil
