// Must not compile: QWidget's tr is switched off as well (see core/tr_guard.h).
#include <QWidget>

class Probe : public QWidget {
public:
    QString text() const { return tr("Passwort:"); }
};

QString probe_text(const Probe& p)
{
    return p.text();
}
