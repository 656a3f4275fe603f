// isForeignWebRequest: whether a request to the local control endpoint
// shows the signs of coming from a web page in the user's browser rather
// than from a native client. A browser always names the site in Host, sends
// Origin with every cross-origin request and every WebSocket handshake, and
// in current browsers tags requests with Sec-Fetch-Site and Sec-Fetch-Mode;
// a native client (the desktop application, curl) sends at most a Host
// naming this machine.
//
// Stateless; callable from any thread.
#pragma once

#include "http/AsioHttpRequest.h"

// True when any of these holds (header names and values compared without
// regard to case):
//  - a Host header names anything but 127.0.0.1, localhost or [::1], with
//    any port or none (DNS rebinding);
//  - an Origin header is present and is not the endpoint's own origin,
//    "http://127.0.0.1:<ownPort>" or "http://localhost:<ownPort>": "null"
//    (sandboxed and file pages), other schemes and a page served on any
//    other port of this machine are all someone else's page;
//  - the request asks for a protocol switch: an Upgrade header, any
//    Sec-WebSocket-* header, or Sec-Fetch-Mode websocket (the endpoint
//    speaks no WebSocket, and a page's handshake carries its query);
//  - Sec-Fetch-Site is cross-site or same-site while Sec-Fetch-Mode is
//    no-cors or navigate (<img>, <script>, <form>, links).
// Sec-Fetch headers without an Origin in cors mode are served: an HTTP stack
// built on a browser engine sends them from a desktop application's own
// process.
bool isForeignWebRequest(const AsioHttpRequest& request, unsigned short ownPort);
