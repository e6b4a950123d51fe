#pragma once
// POST "/tavik/mail/test" (protected, administrators only): one test message
// with the current settings, delivered inside the request. Register it as a
// blocking route: the answer waits for the server.
#include "http/message.hpp"

namespace tavik::mail {

http::Response mail_test_handler(http::Request& request);

}  // namespace tavik::mail
