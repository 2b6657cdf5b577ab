// The upload server's address: the one place it is written down. The test build
// of this file gets a local address through KFW_UPLOAD_HOST / KFW_UPLOAD_PORT.
#include "upload/target.h"

#ifndef KFW_UPLOAD_HOST
#define KFW_UPLOAD_HOST L"upload.korrindale.com"
#endif
#ifndef KFW_UPLOAD_PORT
#define KFW_UPLOAD_PORT 443
#endif

namespace upload {
namespace {

constexpr const wchar_t* kUploadHost = KFW_UPLOAD_HOST;
constexpr uint16_t kUploadPort = KFW_UPLOAD_PORT;

}  // namespace

common::Result<std::shared_ptr<Uploader>> newUploader(Preparation when) {
  return newUploaderFor(UploadTarget{kUploadHost, kUploadPort, kUploadBudget}, when);
}

}  // namespace upload
