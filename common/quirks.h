// Where the system this process runs on behaves otherwise than Windows documents.
// Each question below names one such difference once: what it is, how it was seen,
// and what the product does about it; the units ask these questions and never which
// system they run on. On Windows every answer is false. The one system measured to
// answer true today is Wine 8 (Debian 12's wine64), on which the project's tests and
// demo run; quirks_win.cpp tells it by the export that only its ntdll.dll has.
#pragma once

namespace common::quirks {

// Every process, the service control manager's services.exe included, runs in the
// interactive session (1), never in session 0. Seen: ProcessIdToSessionId of the
// SCM's services.exe gives 1 for a service started by the SCM. The test that tells a
// launch by the SCM from an interactive one then does not look at the session.
bool servicesOutsideSessionZero();

// A program started from a shell of the host has no console to attach to, and an
// interrupt from that shell (SIGINT) reaches a process as Ctrl+C only through a
// console of its own. Seen: AttachConsole(ATTACH_PARENT_PROCESS) fails, and
// `kill -INT` reaches SetConsoleCtrlHandler only after AllocConsole. The foreground
// run then makes a console of its own, which on Windows it never does.
bool interruptNeedsOwnConsole();

// WinHTTP reports the connection to the server (WINHTTP_CALLBACK_STATUS_
// CONNECTED_TO_SERVER) only once the TLS handshake is over, and nothing between the
// connect and the handshake's end. Seen in the status callbacks of a request to a
// server that accepts and never answers the handshake. The handshake's own time
// limit then counts from the start of the connection (CONNECTING_TO_SERVER).
bool connectReportedAfterHandshake();

// `sc query NAME` for a service that does not exist prints nothing and ends with 1,
// where Windows' sc prints the error 1060 and ends with 1060. Seen with Wine's sc.exe.
// The panel then asks the service control manager itself before it calls such a
// silent failure "Not installed".
bool scSilentForMissingService();

// An append through a handle opened with FILE_APPEND_DATA alone takes the end of the
// file and then writes there, in two steps, so appends of two processes at once can
// overwrite each other. Windows places each such write at the end of the file in one
// step ("the caller can write only to the end of the file", CreateFile's access
// rights). Seen: lines lost when several processes appended to one log at once. The
// log then serialises its appends with a byte-range lock, which this system grants
// on an append-only handle.
bool appendInTwoSteps();

// The first open of the machine's Root certificate store in a process imports the
// host's root certificates, and that import closes the certificate file twice: once
// through the C library's stream, and once more by its number, which by then may
// belong to a file or pipe another thread has just opened. Seen in Wine 8.0's
// crypt32 (dlls/crypt32/unixlib.c: import_certs_from_file ends with fclose, and
// import_certs_from_path then calls close on the same descriptor) and caught in a
// trace of the service's start: that second close closed the pipe a thread being
// created had just made for its server connection, so the creating thread ended
// with "sendmsg: Bad file descriptor" (the service's start then hung, about one start
// in several hundred). The service then makes that first open before it starts any
// thread of its own.
bool rootImportClosesTwice();

}  // namespace common::quirks
