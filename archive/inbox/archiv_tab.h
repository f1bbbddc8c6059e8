#pragma once

#include "core/registry_keys.h"

#include <QWidget>

#include <array>

class QPushButton;
class QStackedWidget;

namespace quendal {

// The main tab "Archiv": six sub-tab buttons over a stack of pages, each page
// built on first use and kept. Pages of other modules come through the
// registry (Host::ArchiveSubTab) under the keys below.
class ArchivTabUI : public QWidget {
    Q_OBJECT
public:
    enum Index { Scans = 0, Fax = 1, Check = 2, Formulare = 3, Upload = 4, Hausbesuche = 5 };
    static constexpr int kPages = 6;
    // Registry keys (keys::subtab) of the sub-tabs built elsewhere; empty
    // for those built here.
    static keys::Key registry_key(int index);

    explicit ArchivTabUI(QWidget* parent = nullptr);

    Q_INVOKABLE void show_scan_tab() { show_index(Scans); }
    Q_INVOKABLE void show_fax_tab() { show_index(Fax); }
    Q_INVOKABLE void show_check_tab() { show_index(Check); }
    Q_INVOKABLE void show_forms_tab() { show_index(Formulare); }
    Q_INVOKABLE void show_upload_tab() { show_index(Upload); }
    Q_INVOKABLE void show_homevisit_tab() { show_index(Hausbesuche); }
    // Calls the shutdown of every built sub-tab that offers one.
    Q_INVOKABLE void sauber_beenden();

    QWidget* page(int index) const { return built_[index]; }
    int current_index() const;
    QPushButton* button(int index) const { return buttons_[index]; }

private:
    void show_index(int index);
    void build(int index);
    void mark_active(int index);

    std::array<QWidget*, kPages> built_{};
    std::array<QPushButton*, kPages> buttons_{};
    QStackedWidget* stack_ = nullptr;
};

// Installs the "Archiv" main tab's factory.
void register_archiv_tab();

}  // namespace quendal
