// TLS for the mail's STARTTLS: the platform's client sessions (see
// platform/tls.h), under the names the SMTP dialogue uses.
#pragma once

#include "platform/tls.h"

namespace tls {

using platform::tls::Session;
using platform::tls::start;
using platform::tls::send;
using platform::tls::receive;
using platform::tls::close;

}  // namespace tls
