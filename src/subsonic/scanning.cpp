// Scanning: the status of library scans and starting one.
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

namespace tamberlo::subsonic {
http::Response Handlers::getScanStatus(http::Request &req) const {
  ScanStatus status;
  // Without a scan service the answer is still a success, carrying the default values of
  // ScanStatus.
  if (scans) {
    status.Scanning = scans->scanning();
    status.Count = scans->count();
  }
  return answer<"scanStatus">(req, status);
}

http::Response Handlers::startScan(http::Request &req) const {
  const auto user = UserFromContext(req);
  // Checked before the service, so a user who is not an administrator gets the same refusal
  // whether or not scanning is available.
  if (!user || !user->IsAdmin)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorizedToScan);
  if (!scans)
    return WriteFail(req, kErrGeneric, kMsgScanUnavailable);
  ScanStatus status;
  // Scanning takes what start returns, and the count is read only after that call.
  status.Scanning = scans->start();
  status.Count = scans->count();
  return answer<"scanStatus">(req, status);
}

} // namespace tamberlo::subsonic
