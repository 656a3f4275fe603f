// isForeignWebRequest: whether a request to the local control endpoint
// shows the signs of coming from a web page in the user's browser rather
// than from a native client. A browser always names the site in Host,
// marks cross-origin requests with Origin and, in current browsers, tags
// every request with Sec-Fetch-Site and Sec-Fetch-Mode; a native client
// (the desktop application, curl) sends at most a Host naming this machine.
//
// Stateless; callable from any thread.
#pragma once

#include "http/AsioHttpRequest.h"

// True when any of these holds (header names and values compared without
// regard to case):
//  - a Host header names anything but 127.0.0.1, localhost or [::1], with
//    any port or none (DNS rebinding);
//  - an Origin header is "null" (sandboxed pages, file pages) or an http or
//    https origin on any other host;
//  - Sec-Fetch-Site is cross-site or same-site while Sec-Fetch-Mode is
//    no-cors or navigate (<img>, <script>, <form>, links).
bool isForeignWebRequest(const AsioHttpRequest& request);
