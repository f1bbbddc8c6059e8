// Must not compile: QObject's tr is switched off (see core/tr_guard.h).
#include <QObject>

class Probe : public QObject {
    Q_OBJECT
public:
    QString text() const { return tr("Passwort:"); }
};

QString probe_text(const Probe& p)
{
    return p.text();
}
