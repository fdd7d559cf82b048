#include "notify/notify.h"

std::string SendMail(const std::string&, const std::string&, const std::vector<std::string>&, const std::string&) {
    return "smtp not available";
}
