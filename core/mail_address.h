#pragma once

#include <QString>

namespace quendal {

// Checks the syntax of an e-mail address (no lookups on the network):
// empty when it is valid, else a German sentence saying what is wrong.
// Internationalised addresses (UTF-8 local parts, IDN domains) are valid;
// quoted local parts, IP-address domains and special-use domains such as
// "localhost" or ".test" are not.
QString mail_address_problem(const QString& address);

} // namespace quendal
