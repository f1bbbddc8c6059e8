#pragma once

#include <QJsonObject>

// Sets what config::local() answers (gateway_url: the form gateway's
// address); the workstation settings and tests fill it.
namespace quendal::config {
void set_local(const QJsonObject& settings);
}
