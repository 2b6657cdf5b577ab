// Texts for the error codes an upload can end with.
#include "upload/winhttp_win.h"

#include "common/log.h"

namespace upload::internal {
namespace {

// Texts for the codes a request can end with. winhttp.dll has no message table
// under Wine, so FormatMessage cannot be relied on for these.
struct CodeText {
  // WinHTTP, Winsock and general Win32 codes share this one number space, so a single lookup
  // serves all three.
  DWORD code;
  // Must not be null, since describe() builds a std::string from it. It follows an address and a
  // colon in netError(), hence the lower case and no full stop.
  const char* text;
};
// Order carries no meaning as long as each code stands here once; with a duplicate, the earlier
// entry would win.
constexpr CodeText kCodeTexts[] = {
    {ERROR_WINHTTP_OUT_OF_HANDLES, "no more handles could be generated"},
    {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "an internal error occurred in the HTTP client"},
    {ERROR_WINHTTP_INVALID_URL, "the address is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the address scheme could not be recognized"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name could not be resolved"},
    {ERROR_WINHTTP_INVALID_OPTION, "an invalid option was requested"},
    {ERROR_WINHTTP_OPTION_NOT_SETTABLE, "the option cannot be set"},
    {ERROR_WINHTTP_SHUTDOWN, "the HTTP client has been shut down"},
    {ERROR_WINHTTP_LOGIN_FAILURE, "the login attempt failed"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "the operation was cancelled"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "the handle is of the wrong type"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "the handle is in the wrong state"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "a connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR,
     "the connection with the server was reset or ended abnormally"},
    {ERROR_WINHTTP_RESEND_REQUEST, "the request must be sent again"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
     "the server certificate has expired or is not yet valid"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "the server certificate does not match the host name"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "the server asks for a client certificate"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "the server certificate is issued by an untrusted authority"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
     "the revocation of the server certificate could not be checked"},
    {ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN, "the call is not allowed before open"},
    {ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND, "the call is not allowed before send"},
    {ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND, "the call is not allowed after send"},
    {ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN, "the call is not allowed after open"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "the requested header was not found"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server response could not be parsed"},
    {ERROR_WINHTTP_INVALID_HEADER, "a header is invalid"},
    {ERROR_WINHTTP_INVALID_QUERY_REQUEST, "the header query is invalid"},
    {ERROR_WINHTTP_HEADER_ALREADY_EXISTS, "the header already exists"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "the redirect failed"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "the secure connection (TLS) could not be established"},
    {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "the proxy script is invalid"},
    {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "the proxy script could not be downloaded"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "the server certificate is invalid"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "the server certificate has been revoked"},
    {ERROR_WINHTTP_NOT_INITIALIZED, "the HTTP client is not initialized"},
    {ERROR_WINHTTP_SECURE_FAILURE, "the server's security information is not acceptable"},
    {ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, "the proxy could not be found"},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "the server certificate is not valid for server use"},
    {ERROR_WINHTTP_AUTODETECTION_FAILED, "the proxy could not be detected"},
    {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "the answer has too many headers"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "the answer headers are too large"},
    {ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW,
     "a chunk header of the answer is too large"},
    {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "the answer is too large to drain"},
    {ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY, "the client certificate has no private key"},
    {ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY,
     "the client certificate's private key is not accessible"},
    // Winsock codes that surface through WinHTTP, under Wine in particular.
    {WSAETIMEDOUT, "the connection timed out"},
    {WSAECONNREFUSED, "the server refused the connection"},
    {WSAECONNRESET, "the connection was reset by the server"},
    {WSAECONNABORTED, "the connection was aborted"},
    {WSAENETUNREACH, "the network is unreachable"},
    {WSAEHOSTUNREACH, "the server is unreachable"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_INVALID_PARAMETER, "a parameter is invalid"},
};

}  // namespace

// Searches the table before asking the system, so a listed code reads the same on Windows and
// under Wine. ERROR_WINHTTP_TIMEOUT gives "the operation timed out", while WSAETIMEDOUT gives "the
// connection timed out".
std::string describe(DWORD code) {
  for (const CodeText& t : kCodeTexts) {
    if (t.code == code) return t.text;
  }
  // Codes outside the table, such as ERROR_ACCESS_DENIED, get the system's text, or "winapi error
  // #" and the number when the system has none.
  return common::win::errorText(code);
}

// Builds the error for a failed WinHTTP step. Callers pass GetLastError() straight in as `code`,
// so it is read before the string work here can overwrite it. A handshake that ran out of time
// gets its text from AsyncRequest::failure() instead, with the same ERROR_WINHTTP_TIMEOUT code, so
// the code alone does not tell the two apart.
common::Error netError(const Url& url, DWORD code) {
  // The query is left out because upload() puts the form-encoded API key there, and this text is
  // meant to be shown. The number travels beside the text, so callers need not parse it.
  return common::Error(common::cat(url.withoutQuery(), ": ", describe(code)), code);
}

// Gives the failures of exchange() and of the redirect loop one common context. It returns
// std::unexpected, so functions with different Result types can return it directly. The context
// stays "http post" even when a redirect has turned the request into a GET. upload() passes on an
// error from exchange() as it is, since wrapping it here again would repeat the context. Failures
// before the request, such as opening the file, do not come through here.
std::unexpected<common::Error> httpPost(common::Error cause) {
  return common::failWrap("http post", std::move(cause));
}

}  // namespace upload::internal
