#include "report/reportmail.h"

#include "notify/notify.h"
#include "platform/platform.h"
#include "report/render.h"
#include "util/text.h"

std::string reportSubject(const Fleet& fleet) {
    std::string s = "Quelmere report: " + fleet.summary;
    if (s.size() > 160) s = s.substr(0, 157) + "...";
    for (char& ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return s;
}

bool mailReport(const ReportConfig& conf, const std::string& recipients, const Fleet& fleet, std::string* err) {
    std::vector<std::string> to = splitRecipients(trim(recipients));
    const std::string subject = reportSubject(fleet), body = renderText(fleet);
    if (conf.smtpserver.empty()) {
        platform::ChildSpec proc;
        proc.argv = {"Mail", "-s", subject, join(to, ", ")};
        proc.in = platform::Input::Feed;
        proc.input = body;
        platform::ChildResult r = platform::runChild(proc);
        if (!r.started) *err = "Mail failed: " + r.error;
        else if (r.status != 0) *err = "Mail failed: exit status " + std::to_string(r.status);
        return err->empty();
    }
    const std::string& from = conf.smtpsender;
    *err = sendMail(smtpAddress(conf.smtpserver), from, to, mailMessage(from, to.front(), subject, body));
    if (!err->empty()) *err = "smtp failed: " + *err;
    return err->empty();
}
