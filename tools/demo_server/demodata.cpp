/*
 * Turns a built-in JSON seed into a running demo practice. seedDemoServer fills one shared
 * DemoState, renders a PDF for each seeded document, lays the kept state over the seed, adds the
 * logins and registers the routes. The route lambdas hold that state by shared pointer, its mutex
 * guards what they change, and other demo modules reach it through small hooks that lock it for
 * one call. The order of seeding counts: some routes take values as they are at registration, so
 * the kept state has to be loaded before addRoutes runs. The mutex is not recursive, so helpers
 * that expect the lock to be held do not take it themselves.
 */
#include "tools/demo_server/demodata.h"
#include "tools/demo_server/demo_versions.h"
#include "tools/demo_server/demo_store.h"
#include "tools/demo_server/demo_writeseam.h"
#include "tools/demo_server/demo_letterhead.h"
#include "tools/demo_server/demo_letterhead_ai.h"
#include "tools/demo_server/demo_forms.h"
#include "tools/demo_server/demo_branding.h"
#include "tools/demo_server/demo_formai.h"
#include "tools/demo_server/demo_contacts.h"
#include "tools/demo_server/demo_letterai.h"
#include "tools/demo_server/demo_submissions.h"
#include "tools/demo_server/demo_aw.h"
#include "tools/demo_server/demo_fax.h"
#include "tools/demo_server/demo_mail.h"
#include "tools/demo_server/demo_mailaccounts.h"
#include "tools/demo_server/demo_analysis.h"
#include "tools/demo_server/demo_search.h"
#include "tools/demo_server/demo_vaccination.h"
#include "tools/demo_server/demo_calendar.h"
#include "tools/demo_server/demo_homevisits.h"
#include "tools/demo_server/demo_voicemail.h"
#include "tools/demo_server/demo_online.h"
#include "tools/demo_server/demo_tasks.h"
#include "tools/demo_server/demo_dashboard.h"
#include "tools/demo_server/demo_settings.h"
#include "tools/demo_server/demo_travel.h"
#include "tools/demo_server/demo_update.h"
#include "tools/demo_server/demo_serverupdate.h"
#include "tools/demo_server/demo_send.h"
#include "tools/demo_server/demo_shares.h"
#include "tools/demo_server/demo_speech.h"
#include "tools/demo_server/demo_admin.h"
#include "tools/demo_server/demo_workstation.h"
#include "tools/demo_server/demo_useradmin.h"
#include "tools/demo_server/demo_backup.h"
#include "tools/demo_server/demo_support.h"
#include "tools/demo_server/demo_rights.h"

#include <QBuffer>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QMap>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPen>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <memory>

#include <tuple>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The demo practice. "{datadir}" in the workstation record stands for the
// demo's data folder.
const char kSeed[] = R"json({
  "users": [
    {"id": 1, "username": "admin", "title": "", "prename": "Petra", "name": "Hoffmann",
     "birthday": "1975-02-11", "number": 0, "email": "verwaltung@praxis-lindenhof.example",
     "phone": "0761 555120", "mobil": "", "fax": "", "role": "admin", "is_active": true, "logins": 12,
     "lastlogin": "2025-01-20T07:45:00"},
    {"id": 2, "username": "arzt", "title": "Dr. med.", "prename": "Thomas", "name": "Berger",
     "birthday": "1968-09-03", "number": 123456789, "email": "berger@praxis-lindenhof.example",
     "phone": "0761 555121", "mobil": "0151 5550121", "fax": "", "role": "arzt", "is_active": true, "logins": 240,
     "lastlogin": "2025-01-20T07:58:00"},
    {"id": 3, "username": "krueger", "title": "Dr. med.", "prename": "Sabine", "name": "Krüger",
     "birthday": "1979-05-27", "number": 234567891, "email": "krueger@praxis-lindenhof.example",
     "phone": "0761 555122", "mobil": "", "fax": "", "role": "arzt", "is_active": true, "logins": 180,
     "lastlogin": "2025-01-17T08:05:00"},
    {"id": 4, "username": "mfa", "title": "", "prename": "Julia", "name": "Schneider",
     "birthday": "1994-12-08", "number": 0, "email": "empfang@praxis-lindenhof.example",
     "phone": "0761 555123", "mobil": "", "fax": "", "role": "mfa", "is_active": true, "logins": 310,
     "lastlogin": "2025-01-20T07:30:00"},
    {"id": 5, "username": "helfer", "title": "", "prename": "Lukas", "name": "Wagner",
     "birthday": "2001-04-19", "number": 0, "email": "", "phone": "", "mobil": "", "fax": "",
     "role": "helfer", "is_active": true, "logins": 45, "lastlogin": "2025-01-16T12:10:00"},
    {"id": 6, "username": "braun", "title": "", "prename": "Monika", "name": "Braun",
     "birthday": "1983-07-30", "number": 0, "email": "", "phone": "", "mobil": "", "fax": "",
     "role": "mfa", "is_active": false, "logins": 520, "lastlogin": "2024-09-30T16:40:00"}
  ],
  "practice": {
    "id": 1,
    "name": "Hausarztpraxis am Lindenhof",
    "specialization": "Allgemeinmedizin",
    "street": "Lindenstraße 12",
    "plz": "79098",
    "location": "Freiburg im Breisgau",
    "phone": "0761 555120",
    "fax": "0761 555129",
    "email": "praxis@praxis-lindenhof.example",
    "datenschutzbeauftragter": "Datenschutz Demo GmbH, Musterweg 3, 79100 Freiburg, datenschutz@demo.example",
    "aufsichtsbehoerde": "Landesbeauftragte/r für den Datenschutz (Demo), Musterstraße 1, 70173 Stuttgart",
    "verrechnungsstelle": ""
  },
  "workstation": {
    "name": "Empfang",
    "descr": "Demo-Arbeitsplatz am Empfang",
    "bdtpath": "{datadir}/bdt",
    "bdtfile": "patient.bdt",
    "scanpath": "{datadir}/scan",
    "autoscan_enabled": false,
    "autoscan_scanner": "",
    "autoscan_dpi": 300,
    "autoscan_color": true,
    "autoscan_poll_interval": 3
  },
  "patients": [
    {"patnum": 1001, "name": "Müller", "prename": "Anna", "title": "", "gender": "w",
     "birthday": "1958-03-14", "nationality": "deutsch", "insurance": "Demo-Krankenkasse",
     "street": "Habsburgerstraße 40", "location": "79104 Freiburg", "phone": "0761 5551001",
     "mobil": "0160 5551001", "fax": "", "mail": "anna.mueller@mail.example", "desc": "Hypertonie, Diabetes Typ 2", "rating": 0},
    {"patnum": 1002, "name": "Schmidt", "prename": "Klaus", "title": "", "gender": "m",
     "birthday": "1947-11-02", "nationality": "deutsch", "insurance": "Muster-BKK",
     "street": "Wiesenweg 7", "location": "79199 Kirchzarten", "phone": "07661 555102",
     "mobil": "", "fax": "", "mail": "", "desc": "Z. n. Herzinfarkt 2019", "rating": 0},
    {"patnum": 1003, "name": "Yılmaz", "prename": "Fatma", "title": "", "gender": "w",
     "birthday": "1985-06-23", "nationality": "türkisch", "insurance": "Demo-Krankenkasse",
     "street": "Eschholzstraße 18", "location": "79106 Freiburg", "phone": "",
     "mobil": "0176 5551003", "fax": "", "mail": "f.yilmaz@mail.example", "desc": "", "rating": 0},
    {"patnum": 1004, "name": "Fischer", "prename": "Jonas", "title": "", "gender": "m",
     "birthday": "2012-09-30", "nationality": "deutsch", "insurance": "Beispiel-Ersatzkasse",
     "street": "Kartäuserstraße 61", "location": "79102 Freiburg", "phone": "0761 5551004",
     "mobil": "", "fax": "", "mail": "", "desc": "Asthma bronchiale", "rating": 0},
    {"patnum": 1005, "name": "Becker", "prename": "Elisabeth", "title": "", "gender": "w",
     "birthday": "1939-01-17", "nationality": "deutsch", "insurance": "Demo-Krankenkasse",
     "street": "Seniorenresidenz Rosengarten, Zimmer 12", "location": "79100 Freiburg", "phone": "0761 5551005",
     "mobil": "", "fax": "", "mail": "", "desc": "Heimbewohnerin, Hausbesuche", "rating": 0},
    {"patnum": 1006, "name": "Hoffmann", "prename": "Markus", "title": "Prof. Dr.", "gender": "m",
     "birthday": "1972-04-05", "nationality": "deutsch", "insurance": "privat",
     "street": "Sonnenbergstraße 2", "location": "79117 Freiburg", "phone": "0761 5551006",
     "mobil": "0171 5551006", "fax": "", "mail": "m.hoffmann@mail.example", "desc": "", "rating": 0},
    {"patnum": 1007, "name": "Schulz", "prename": "Lea", "title": "", "gender": "w",
     "birthday": "1999-12-11", "nationality": "deutsch", "insurance": "Muster-BKK",
     "street": "Stühlingerstraße 9", "location": "79106 Freiburg", "phone": "",
     "mobil": "0152 5551007", "fax": "", "mail": "lea.schulz@mail.example", "desc": "", "rating": 0},
    {"patnum": 1008, "name": "Koch", "prename": "Heinrich", "title": "", "gender": "m",
     "birthday": "1951-08-08", "nationality": "deutsch", "insurance": "Beispiel-Ersatzkasse",
     "street": "Hauptstraße 88", "location": "79211 Denzlingen", "phone": "07666 555108",
     "mobil": "", "fax": "07666 555109", "mail": "", "desc": "COPD, Marcumar", "rating": 0},
    {"patnum": 1009, "name": "Richter", "prename": "Maria", "title": "", "gender": "w",
     "birthday": "1966-02-28", "nationality": "österreichisch", "insurance": "Demo-Krankenkasse",
     "street": "Basler Straße 30", "location": "79100 Freiburg", "phone": "0761 5551009",
     "mobil": "", "fax": "", "mail": "", "desc": "", "rating": 0},
    {"patnum": 1010, "name": "Klein", "prename": "Mehmet", "title": "", "gender": "m",
     "birthday": "1980-07-19", "nationality": "deutsch", "insurance": "Muster-BKK",
     "street": "Lehener Straße 101", "location": "79106 Freiburg", "phone": "",
     "mobil": "0173 5551010", "fax": "", "mail": "mehmet.klein@mail.example", "desc": "", "rating": 0},
    {"patnum": 1011, "name": "Wolf", "prename": "Sophie", "title": "", "gender": "w",
     "birthday": "1993-10-03", "nationality": "deutsch", "insurance": "privat",
     "street": "Schwarzwaldstraße 150", "location": "79117 Freiburg", "phone": "",
     "mobil": "0157 5551011", "fax": "", "mail": "", "desc": "Schwangerschaft 2. Trimenon", "rating": 0},
    {"patnum": 1012, "name": "Neumann", "prename": "Günter", "title": "", "gender": "m",
     "birthday": "1944-05-21", "nationality": "deutsch", "insurance": "Demo-Krankenkasse",
     "street": "Am Mühlbach 4", "location": "79224 Umkirch", "phone": "07665 555112",
     "mobil": "", "fax": "", "mail": "", "desc": "Demenz, Betreuung durch Tochter", "rating": 0}
  ],
  "documents": [
    {"id": 51, "file": "scan_20250120_074512.pdf", "patnum": null, "date": null,
     "created": "2025-01-20T07:45:12", "source": "Scan", "sender": "von", "client": "Labor Dr. Sommer & Kollegen",
     "specialization": "Laboratoriumsmedizin", "diagnose": "", "desc": "", "doc_type": "Laborbefund",
     "keywords": [], "summary": "Blutbild und Nierenwerte, Kreatinin leicht erhöht.", "icd_codes": [],
     "followups": [], "checked": false, "match_confidence": 86, "suggested_patnum": 1001, "pages": 2},
    {"id": 52, "file": "fax_20250120_081530.pdf", "patnum": null, "date": "2025-01-17",
     "created": "2025-01-20T08:15:30", "source": "FAX", "sender": "von", "client": "Radiologie am Bahnhof",
     "specialization": "Radiologie", "diagnose": "", "desc": "", "doc_type": "Röntgenbefund",
     "keywords": [], "summary": "Röntgen Thorax: kein Infiltrat, Herz normal groß.", "icd_codes": [],
     "followups": [], "checked": false, "match_confidence": 64, "suggested_patnum": 1006, "pages": 2},
    {"id": 53, "file": "scan_20250120_090204.pdf", "patnum": null, "date": null,
     "created": "2025-01-20T09:02:04", "source": "Scan", "sender": "von", "client": "",
     "specialization": "", "diagnose": "", "desc": "", "doc_type": "Sonstiges",
     "keywords": [], "summary": "Handschriftliche Notiz ohne erkennbaren Namen.", "icd_codes": [],
     "followups": [], "checked": false, "pages": 2},
    {"id": 1, "file": "1001_20241105_laborbefund.pdf", "patnum": 1001, "date": "2024-11-05",
     "created": "2024-11-05T09:12:00", "source": "FAX", "sender": "von", "client": "Labor Dr. Sommer & Kollegen",
     "specialization": "Laboratoriumsmedizin", "diagnose": "Diabetes mellitus Typ 2",
     "desc": "HbA1c leicht erhöht", "doc_type": "Laborbefund", "keywords": ["HbA1c", "Nüchternglukose", "Kreatinin"],
     "summary": "HbA1c 7,4 %, Nüchternglukose 142 mg/dl, Nierenwerte im Normbereich.",
     "icd_codes": [{"code": "E11.9", "titel": "Diabetes mellitus, Typ 2, ohne Komplikationen", "konfidenz": 92,
                    "begründung": "Im Dokument genannt", "verified": true}],
     "followups": [{"action": "HbA1c-Kontrolle in 3 Monaten", "due_date": "2025-02-05", "due_text": "in 3 Monaten",
                    "base_date": "2024-11-05", "task_id": null, "dismissed": false}],
     "checked": true, "pages": 2},
    {"id": 2, "file": "1001_20241212_arztbrief_kardiologie.pdf", "patnum": 1001, "date": "2024-12-12",
     "created": "2024-12-13T11:40:00", "source": "E-Mail", "sender": "von", "client": "Kardiologische Gemeinschaftspraxis Dr. Lorenz",
     "specialization": "Kardiologie", "diagnose": "Arterielle Hypertonie",
     "desc": "Langzeit-RR, Echo unauffällig", "doc_type": "Arztbrief", "keywords": ["Langzeit-RR", "Echokardiographie"],
     "summary": "Gut eingestellte Hypertonie, linksventrikuläre Funktion normal. Fortführung der Medikation.",
     "icd_codes": [{"code": "I10.90", "titel": "Essentielle Hypertonie, nicht näher bezeichnet", "konfidenz": 88,
                    "begründung": "Im Dokument genannt", "verified": true}],
     "followups": [], "checked": false, "doctor_id": 2, "pages": 3},
    {"id": 3, "file": "1001_20250110_ueberweisung_augenarzt.pdf", "patnum": 1001, "date": "2025-01-10",
     "created": "2025-01-10T10:02:00", "source": "Scan", "sender": "An", "client": "Augenarztpraxis Dr. Vogel",
     "specialization": "Augenheilkunde", "diagnose": "Diabetes mellitus Typ 2",
     "desc": "Jährliche Funduskontrolle", "doc_type": "Überweisung", "keywords": ["Fundus", "Retinopathie-Screening"],
     "summary": "Überweisung zur diabetischen Netzhautuntersuchung.", "icd_codes": [], "followups": [],
     "checked": true, "pages": 2},
    {"id": 4, "file": "1002_20240918_entlassbrief.pdf", "patnum": 1002, "date": "2024-09-18",
     "created": "2024-09-19T08:30:00", "source": "FAX", "sender": "von", "client": "Klinikum Freiburg-Nord, Innere Medizin",
     "specialization": "Innere Medizin", "diagnose": "Koronare Herzkrankheit",
     "desc": "Stationär 12.–18.09.", "doc_type": "Entlassbrief", "keywords": ["KHK", "Stent", "ASS"],
     "summary": "Elektive Koronarangiographie mit Stentimplantation RIVA. Duale Plättchenhemmung für 12 Monate.",
     "icd_codes": [{"code": "I25.11", "titel": "Atherosklerotische Herzkrankheit, Ein-Gefäß-Erkrankung", "konfidenz": 85,
                    "begründung": "Im Dokument genannt", "verified": true}],
     "followups": [{"action": "Kardiologische Kontrolle", "due_date": "2025-03-18", "due_text": "in 6 Monaten",
                    "base_date": "2024-09-18", "task_id": null, "dismissed": false}],
     "checked": true, "pages": 3},
    {"id": 5, "file": "1002_20241120_laborbefund.pdf", "patnum": 1002, "date": "2024-11-20",
     "created": "2024-11-20T14:15:00", "source": "FAX", "sender": "von", "client": "Labor Dr. Sommer & Kollegen",
     "specialization": "Laboratoriumsmedizin", "diagnose": "Hypercholesterinämie",
     "desc": "LDL über Zielwert", "doc_type": "Laborbefund", "keywords": ["LDL", "Lipidstatus"],
     "summary": "LDL-Cholesterin 98 mg/dl, Zielwert unter 55 mg/dl nicht erreicht.",
     "icd_codes": [{"code": "E78.0", "titel": "Reine Hypercholesterinämie", "konfidenz": 80,
                    "begründung": "Im Dokument genannt", "verified": true}],
     "followups": [], "checked": false, "doctor_id": 2, "pages": 2},
    {"id": 6, "file": "1003_20241002_mutterpass_kopie.pdf", "patnum": 1003, "date": "2024-10-02",
     "created": "2024-10-02T16:20:00", "source": "Scan", "sender": "von", "client": "Frauenarztpraxis Dr. Brandt",
     "specialization": "Gynäkologie", "diagnose": "", "desc": "Kopie für die Akte", "doc_type": "Befund",
     "keywords": ["Vorsorge"], "summary": "Vorsorgeuntersuchung ohne pathologischen Befund.", "icd_codes": [],
     "followups": [], "checked": true, "pages": 2},
    {"id": 7, "file": "1004_20241115_lungenfunktion.pdf", "patnum": 1004, "date": "2024-11-15",
     "created": "2024-11-15T09:45:00", "source": "Scan", "sender": "von", "client": "Kinder- und Jugendarztpraxis Dr. Haas",
     "specialization": "Pädiatrie", "diagnose": "Asthma bronchiale", "desc": "Spirometrie",
     "doc_type": "Befund", "keywords": ["Spirometrie", "FEV1"],
     "summary": "Leichtgradige obstruktive Ventilationsstörung, gut reversibel nach Salbutamol.",
     "icd_codes": [{"code": "J45.0", "titel": "Vorwiegend allergisches Asthma bronchiale", "konfidenz": 75,
                    "begründung": "Im Dokument genannt", "verified": true}],
     "followups": [], "checked": true, "pages": 2},
    {"id": 8, "file": "1005_20241201_pflegebericht.pdf", "patnum": 1005, "date": "2024-12-01",
     "created": "2024-12-02T07:55:00", "source": "FAX", "sender": "von", "client": "Seniorenresidenz Rosengarten",
     "specialization": "Sonstiges", "diagnose": "Dekubitus Grad 1", "desc": "Bitte um Hausbesuch",
     "doc_type": "Pflegebericht", "keywords": ["Wundversorgung", "Hausbesuch"],
     "summary": "Gerötete Stelle am Sakrum, Bitte um ärztliche Beurteilung beim nächsten Hausbesuch.",
     "icd_codes": [{"code": "L89.0", "titel": "Dekubitus 1. Grades", "konfidenz": 70,
                    "begründung": "Im Dokument genannt", "verified": true}],
     "followups": [{"action": "Hausbesuch zur Wundbeurteilung", "due_date": "2024-12-05", "due_text": "diese Woche",
                    "base_date": "2024-12-01", "task_id": null, "dismissed": false}],
     "checked": false, "pages": 2},
    {"id": 9, "file": "1006_20240715_roentgen_thorax.pdf", "patnum": 1006, "date": "2024-07-15",
     "created": "2024-07-16T10:30:00", "source": "E-Mail", "sender": "von", "client": "Radiologie am Bahnhof",
     "specialization": "Radiologie", "diagnose": "", "desc": "Vor OP", "doc_type": "Röntgenbefund",
     "keywords": ["Thorax", "präoperativ"], "summary": "Thorax in zwei Ebenen ohne pathologischen Befund.",
     "icd_codes": [], "followups": [], "checked": true, "pages": 2},
    {"id": 10, "file": "1008_20241028_arztbrief_pneumologie.pdf", "patnum": 1008, "date": "2024-10-28",
     "created": "2024-10-29T08:10:00", "source": "FAX", "sender": "von", "client": "Lungenfachpraxis Dr. Petersen",
     "specialization": "Pneumologie", "diagnose": "COPD GOLD 2", "desc": "Inhalationstherapie angepasst",
     "doc_type": "Arztbrief", "keywords": ["COPD", "Bodyplethysmographie", "LAMA/LABA"],
     "summary": "Mittelgradige COPD, Umstellung auf fixe Kombination LAMA/LABA.",
     "icd_codes": [{"code": "J44.89", "titel": "Sonstige näher bezeichnete chronische obstruktive Lungenkrankheit",
                    "konfidenz": 82, "begründung": "Im Dokument genannt", "verified": true}],
     "followups": [], "checked": true, "pages": 3},
    {"id": 11, "file": "1008_20250108_inr_protokoll.pdf", "patnum": 1008, "date": "2025-01-08",
     "created": "2025-01-08T12:00:00", "source": "Scan", "sender": "von", "client": "Praxislabor",
     "specialization": "Laboratoriumsmedizin", "diagnose": "Vorhofflimmern", "desc": "INR 2,6",
     "doc_type": "Laborbefund", "keywords": ["INR", "Marcumar"], "summary": "INR im Zielbereich, Dosis unverändert.",
     "icd_codes": [{"code": "I48.9", "titel": "Vorhofflimmern und Vorhofflattern, nicht näher bezeichnet",
                    "konfidenz": 65, "begründung": "nicht endständig", "verified": true}],
     "followups": [], "checked": true, "pages": 2},
    {"id": 12, "file": "1011_20241203_ultraschall.pdf", "patnum": 1011, "date": "2024-12-03",
     "created": "2024-12-03T15:25:00", "source": "E-Mail", "sender": "von", "client": "Frauenarztpraxis Dr. Brandt",
     "specialization": "Gynäkologie", "diagnose": "Schwangerschaft", "desc": "Organscreening",
     "doc_type": "Befund", "keywords": ["Ultraschall", "Schwangerschaft"],
     "summary": "Zeitgerechte Entwicklung, kein Anhalt für Fehlbildungen.", "icd_codes": [],
     "followups": [], "checked": false, "pages": 2},
    {"id": 13, "file": "1012_20241120_betreuungsurkunde.pdf", "patnum": 1012, "date": "2024-11-20",
     "created": "2024-11-21T09:00:00", "source": "Scan", "sender": "von", "client": "Amtsgericht (Betreuungsgericht)",
     "specialization": "Sonstiges", "diagnose": "Demenz", "desc": "Betreuerin: Tochter",
     "doc_type": "Sonstiges", "keywords": ["Betreuung", "Vollmacht"],
     "summary": "Bestellung der Tochter als Betreuerin für Gesundheitssorge.", "icd_codes": [],
     "followups": [], "checked": true, "pages": 2}
  ],
  "records": [
    {"id": 1, "patient_number": "1001", "entry_date": "2024-11-06", "category": "Befund", "created_by": 2,
     "content": "HbA1c 7,4 %. Ernährungsberatung empfohlen, Kontrolle in drei Monaten."},
    {"id": 2, "patient_number": "1001", "entry_date": "2024-12-16", "category": "Therapie", "created_by": 2,
     "content": "Ramipril 5 mg fortgeführt, RR-Selbstmessung besprochen."},
    {"id": 3, "patient_number": "1001", "entry_date": "2025-01-10", "category": "Allgemein", "created_by": 4,
     "content": "Überweisung Augenarzt mitgegeben."},
    {"id": 4, "patient_number": "1002", "entry_date": "2024-09-20", "category": "Anamnese", "created_by": 3,
     "content": "Nach Stentimplantation beschwerdefrei, keine Angina pectoris."}
  ],
  "notes": [
    {"id": 1, "patient_number": "1001", "title": "Rückruf Labor", "category": "Labor", "priority": "Hoch",
     "is_pinned": true, "content": "Labor bittet um Rückruf wegen Nachforderung Urinstatus.",
     "created_at": "2025-01-20T08:05:00Z"},
    {"id": 2, "patient_number": "1001", "title": null, "category": "Allgemein", "priority": "Normal",
     "is_pinned": false, "content": "Bevorzugt Termine am Vormittag.", "created_at": "2024-10-02T14:30:00Z"}
  ],
  "contacts": [
    {"id": 1, "title": "Dr. med.", "prename": "Claudia", "name": "Albrecht", "gender": "weiblich", "birthday": null,
     "name_praxis": "Kardiologische Praxis am Münster", "specialization": "Kardiologie", "web": "https://kardio-muenster.example",
     "street": "Münsterplatz 12", "location": "79098 Freiburg im Breisgau", "phone": "0761 5552010", "fax": "0761 5552011",
     "mobil": null, "email": "praxis@kardio-muenster.example", "street_privat": null, "location_privat": null,
     "phone_privat": null, "mobil_privat": null, "fax_privat": null, "email_privat": null,
     "desc": "Termine für Belastungs-EKG meist innerhalb von zwei Wochen.", "rating": 5},
    {"id": 2, "title": "Dr. med.", "prename": "Martin", "name": "Zeller", "gender": "männlich", "birthday": null,
     "name_praxis": "Augenarztpraxis Zeller", "specialization": "Augenheilkunde", "web": null,
     "street": "Bertoldstraße 8", "location": "79098 Freiburg im Breisgau", "phone": "0761 5552020", "fax": "0761 5552021",
     "mobil": null, "email": "info@augen-zeller.example", "street_privat": null, "location_privat": null,
     "phone_privat": null, "mobil_privat": null, "fax_privat": null, "email_privat": null, "desc": null, "rating": 4},
    {"id": 3, "title": "Prof. Dr. med.", "prename": "Ingrid", "name": "Baumann", "gender": "weiblich", "birthday": null,
     "name_praxis": "Radiologie im Zentrum", "specialization": "Radiologie", "web": null,
     "street": "Rempartstraße 3", "location": "79098 Freiburg im Breisgau", "phone": "0761 5552030", "fax": "0761 5552031",
     "mobil": null, "email": "termine@radiologie-zentrum.example", "street_privat": null, "location_privat": null,
     "phone_privat": null, "mobil_privat": null, "fax_privat": null, "email_privat": null, "desc": null, "rating": 3},
    {"id": 4, "title": null, "prename": "Stefan", "name": "Keller", "gender": "männlich", "birthday": null,
     "name_praxis": "Physiotherapie Keller", "specialization": "Physiotherapie", "web": null,
     "street": "Basler Straße 55", "location": "79100 Freiburg im Breisgau", "phone": "0761 5552040", "fax": null,
     "mobil": "0170 5552040", "email": null, "street_privat": null, "location_privat": null,
     "phone_privat": null, "mobil_privat": null, "fax_privat": null, "email_privat": null, "desc": null, "rating": null},
    {"id": 5, "title": null, "prename": null, "name": "Labor Breisgau", "gender": "", "birthday": null,
     "name_praxis": "Labor Breisgau MVZ", "specialization": "Labormedizin", "web": null,
     "street": "Hermann-Herder-Straße 2", "location": "79104 Freiburg im Breisgau", "phone": "0761 5552050",
     "fax": "0761 5552051", "mobil": null, "email": "befunde@labor-breisgau.example", "street_privat": null,
     "location_privat": null, "phone_privat": null, "mobil_privat": null, "fax_privat": null, "email_privat": null,
     "desc": null, "rating": null}
  ]
})json";

// Parsed once, at the first call; C++ guards the initialisation of a local static against several
// threads. Text that does not parse gives an empty object, which seedDemoServer reports as an
// error instead of starting an empty practice. The reference is const and shared, so whoever
// changes a part of the seed works on a copy.
const QJsonObject &seed()
{
    static const QJsonObject parsed = QJsonDocument::fromJson(QByteArray(kSeed)).object();
    return parsed;
}

// Takes a day or a timestamp, as the first ten characters decide: 2025-01-20T07:45:12 becomes
// 20.01.2025. Text that is no date comes back as it was, and an empty one stays empty, so a
// document without a date shows a blank in the PDF instead of an invented day.
QString germanDate(const QString &iso)
{
    const QDate date = QDate::fromString(iso.left(10), Qt::ISODate);
    return date.isValid() ? date.toString(QStringLiteral("dd.MM.yyyy")) : iso;
}

// Joins title, first name and name with single blanks and leaves out empty parts, so a person
// without a title gets no leading blank. An empty object gives an empty string, which is what the
// PDF of an unassigned document prints.
QString fullName(const QJsonObject &person)
{
    QStringList parts;
    for (const char *key : {"title", "prename", "name"}) {
        const QString v = person.value(QLatin1String(key)).toString().trimmed();
        if (!v.isEmpty())
            parts << v;
    }
    return parts.join(QLatin1Char(' '));
}

// One text form for numbers that come as JSON numbers or as strings: 1001 and "1001" both give
// "1001", null gives an empty string. The keys of patientByNum and the comparisons with a number
// from the URL go through it, so a record that holds its number as text still finds its patient.
QString patnumText(const QJsonValue &v)
{
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

// Replaces the placeholder in the strings of the top level; with the folder /home/demo the value
// "{datadir}/scan" becomes "/home/demo/scan". Numbers and booleans pass unchanged, and nested
// objects are not searched.
QJsonObject substituteDataDir(const QJsonObject &templ, const QString &dataDir)
{
    QJsonObject out;
    for (auto it = templ.begin(); it != templ.end(); ++it) {
        QJsonValue v = it.value();
        if (v.isString())
            v = v.toString().replace(QStringLiteral("{datadir}"), dataDir);
        out.insert(it.key(), v);
    }
    return out;
}

// Everything the routes answer from. Documents change (uploads, saves,
// checks, deletions), so every route that reads them takes the lock.
struct DemoState {
    // Replaced as a whole by the settings, user administration and backup hooks. The server has
    // its own table of logins besides, filled in seedDemoServer.
    QJsonArray users;
    QJsonObject practice;
    QJsonObject workstation;
    QDate today; // fixed for the calendar; invalid: the real date
    QJsonArray patients;
    // The same records as in `patients`, by number text. These are two copies, so whoever writes
    // has to update both, as store_patient, restorePractice and the loading of the kept state do.
    // The array holds the order for lists, the hash serves the lookups.
    QHash<QString, QJsonObject> patientByNum;

    // Not recursive: code that holds it must not call a hook or helper that locks it again, or the
    // request hangs. renderDocumentPdf and nowIso take no lock and are called with it held.
    mutable QMutex mutex;
    QJsonArray colorTags;
    QHash<QString, QList<int>> tagsOfItem;        // "<item type>/<id>" -> tag ids
    QHash<QString, QJsonObject> preferencesOfUser; // user name -> preferences
    // The key is the file name, which the record repeats in `file`; pdfByFile uses the same key.
    // Deleting removes both entries, and a PATCH of the record leaves `file` alone, so key, record
    // and bytes stay in step.
    QHash<QString, QJsonObject> documentByFile;
    QHash<QString, QByteArray> pdfByFile;
    // Id of the next document, starting above the seeded ids, which end at 53. It also goes in
    // front of an uploaded or imported file name that is already taken. Like the other counters it
    // is part of the kept state.
    int nextId = 100;
    QJsonArray records; // record-card entries
    QJsonArray notes;
    int nextRecordId = 100;
    int nextNoteId = 100;
    QJsonArray reminders;
    QHash<QString, QJsonObject> consentOf; // patnum -> {consent, consent_date}
    QJsonObject reminderSettings{{QStringLiteral("lead_days_default"), 0}};
    int nextReminderId = 100;
    // Per patient number, in the order of import. A plan that is taken back stays in the array
    // with `removed` set, so readers have to skip those entries.
    QHash<QString, QJsonArray> scansOfPatient; // imported medication plans
    int nextScanId = 1;
    // Empty until a batch was started. problemsOf reads its `patnum` too: the documents of the
    // patient named there count as keyworded.
    QJsonObject batch;                         // the last keywording batch
    // 0 stands for no limit; the status and settings routes then leave out the cutoff date.
    int aiAutoYears = 2;                       // the AI settings page's choice
    QJsonArray keywords;                       // the practice keyword list
    int nextKeywordId = 1;

    // Tells the inbox from the patients' lists. A document is unassigned while its number is
    // missing, null, 0 or an empty string. The several forms matter because PATCH patfile stores
    // the value as the client sends it, and the form fields of an upload arrive as text.
    static bool assigned(const QJsonObject &doc)
    {
        const QJsonValue v = doc.value(QStringLiteral("patnum"));
        return !(v.isNull() || v.isUndefined() || (v.isDouble() && v.toDouble() == 0)
                 || (v.isString() && v.toString().isEmpty()));
    }
    // Newest first, by upload time.
    QJsonArray documents(const std::function<bool(const QJsonObject &)> &keep) const
    {
        // Takes no lock, and neither do inbox() and unchecked() below, which come through here;
        // the routes call them with the mutex held. `keep` picks the documents before the sort, so
        // just the picked ones are ordered.
        QList<QJsonObject> docs;
        for (const QJsonObject &d : documentByFile)
            if (keep(d))
                docs.append(d);
        // `created` is ISO text of fixed width, so comparing the strings compares the times:
        // 2025-01-20T09:02:04 is greater than 2025-01-20T08:15:30 and comes first. The sort is
        // needed because a QHash has no order of its own.
        std::sort(docs.begin(), docs.end(), [](const QJsonObject &a, const QJsonObject &b) {
            return a.value(QStringLiteral("created")).toString() > b.value(QStringLiteral("created")).toString();
        });
        QJsonArray out;
        for (const QJsonObject &d : docs)
            out.append(d);
        return out;
    }
    QJsonArray inbox() const
    {
        return documents([](const QJsonObject &d) { return !assigned(d); });
    }
    // Assigned documents that nobody has acknowledged. An empty doctorId means the whole practice.
    // Otherwise the numeric doctor_id is compared as text, so 2 matches the "2" taken from the
    // URL. A document without a doctor gives an empty text, matches no doctor and shows up in the
    // practice-wide list alone.
    QJsonArray unchecked(const QString &doctorId) const
    {
        return documents([&](const QJsonObject &d) {
            if (!assigned(d) || d.value(QStringLiteral("checked")).toBool())
                return false;
            return doctorId.isEmpty() || patnumText(d.value(QStringLiteral("doctor_id"))) == doctorId;
        });
    }
};

// Cuts one page out of a full list: skip 100 and limit 50 give the entries 100 to 149. A skip past
// the end or a limit of 0 gives an empty array, not an error. `skip` must not be negative, which
// queryInt sees to.
QJsonArray page(const QJsonArray &all, int skip, int limit)
{
    QJsonArray out;
    for (int i = skip; i < all.size() && out.size() < limit; ++i)
        out.append(all[i]);
    return out;
}

// Missing, non-numeric and negative values fall back, so the result is 0 or more as long as the
// fallback is. "limit=-5" thus reads as if no limit had been given. An upper bound is the caller's
// business.
int queryInt(const RecordedRequest &req, const QString &key, int fallback)
{
    bool ok = false;
    const int v = req.queryValue(key).toInt(&ok);
    return ok && v >= 0 ? v : fallback;
}

// An empty needle hits everyone. A patient number has to match from its start: 100 finds 1001 to
// 1009, but 001 finds none of them. Names match anywhere and without regard to case. The two
// joined candidates cover both orders a user may type, "name, first name" and "first name name".
bool matchesSearch(const QJsonObject &p, const QString &needle)
{
    if (needle.isEmpty())
        return true;
    if (patnumText(p.value(QStringLiteral("patnum"))).startsWith(needle))
        return true;
    const QString name = p.value(QStringLiteral("name")).toString();
    const QString prename = p.value(QStringLiteral("prename")).toString();
    for (const QString &candidate :
         {name, prename, name + QStringLiteral(", ") + prename, prename + QLatin1Char(' ') + name}) {
        if (candidate.contains(needle, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

void addDocumentRoutes(FakeServer &server, std::shared_ptr<DemoState> state);
void addPracticeRoutes(FakeServer &server, std::shared_ptr<DemoState> state);
void addRecordRoutes(FakeServer &server, std::shared_ptr<DemoState> state);
void addReminderRoutes(FakeServer &server, std::shared_ptr<DemoState> state);
void addOverviewRoutes(FakeServer &server, std::shared_ptr<DemoState> state);
void addFaxDemo(FakeServer &server, std::shared_ptr<DemoState> state, std::function<QJsonObject()> serviceStatus);
QString nowIso();

// What a backup of the demo holds: the practice record and the patients.
QJsonObject practiceSnapshot(DemoState &state)
{
    // One lock around the whole object, so that practice, patients and the count belong to the
    // same moment.
    QMutexLocker lock(&state.mutex);
    // Of the documents just the number goes into the snapshot. restorePractice does not read it
    // back.
    return QJsonObject{{QStringLiteral("practice"), state.practice},
                       {QStringLiteral("patients"), state.patients},
                       {QStringLiteral("documents"), int(state.documentByFile.size())}};
}

// Checks the shape before it changes anything, so content without a practice object or a patient
// array leaves the state as it was and gives false. Documents, notes and reminders are not part of
// a snapshot and stay as they are, also for patients who are no longer in the restored list.
bool restorePractice(DemoState &state, const QJsonObject &content)
{
    const QJsonValue practice = content.value(QStringLiteral("practice"));
    const QJsonValue patients = content.value(QStringLiteral("patients"));
    if (!practice.isObject() || !patients.isArray())
        return false;
    QMutexLocker lock(&state.mutex);
    state.practice = practice.toObject();
    state.patients = patients.toArray();
    // The index has to be rebuilt from the new array; otherwise a lookup by number would still
    // find patients who are gone from the list.
    state.patientByNum.clear();
    for (const QJsonValue &p : std::as_const(state.patients))
        state.patientByNum.insert(patnumText(p[QStringLiteral("patnum")]), p.toObject());
    return true;
}

// Lambdas that need the state hold their own copy of the shared pointer, so DemoState lives as
// long as the server keeps those routes. The order of the calls matters in places: some modules
// take what an earlier one returns, and some registrations are meant to stand over earlier ones,
// as the comments there say. Call it after the kept state was loaded, because the calendar, mail
// and workstation calls read the state directly.
void addRoutes(FakeServer &server, std::shared_ptr<DemoState> state)
{
    // "system/setup-required" is the first-run's (demo_backup.cpp), the
    // practice record the settings pages' and the workstation record the
    // workstation pages' (registered later below).
    for (const QString &path : {QStringLiteral("users"), QStringLiteral("users/"), QStringLiteral("users/all")})
        server.on(QStringLiteral("GET"), path, [state](const RecordedRequest &) {
                  QMutexLocker lock(&state->mutex);
                  return Reply::json(state->users);
              })
            .requireAuth();

    // PATCH "username/<id>" (master data, calendar colour) is served by the
    // settings pages' routes, registered last.

    server.onRegex(QStringLiteral("GET"), QStringLiteral("usersrole/([^/]+)"), [state](const RecordedRequest &req) {
              // The role is compared without regard to case. A role nobody holds gives an empty
              // list, not a 404. Deactivated users are listed too, with their is_active field for
              // the caller to look at.
              QJsonArray result;
              for (const QJsonValue &u : state->users) {
                  if (u.toObject().value(QStringLiteral("role")).toString().compare(req.captures.value(0),
                                                                                  Qt::CaseInsensitive) == 0)
                      result.append(u);
              }
              return Reply::json(result);
          })
        .requireAuth();

    // An empty tree allows everything; the client checks admin by role.
    server.on(QStringLiteral("GET"), QStringLiteral("settings/permissions/me"),
              [&server](const RecordedRequest &req) {
                  // Asks the server's own table of logins, filled through addUser at seeding, and
                  // not DemoState::users.
                  const QJsonObject user = server.userRecord(server.authorizedUser(req));
                  return Reply::json(QJsonObject{{QStringLiteral("username"), user.value(QStringLiteral("username"))},
                                                 {QStringLiteral("role"), user.value(QStringLiteral("role"))},
                                                 {QStringLiteral("permissions"), QJsonObject()}});
              })
        .requireAuth();

    // The pattern accepts an empty search text, so "patpaged/" lists everyone, page by page.
    // Skipping and limiting happen while the patients are walked through in their array order,
    // which is the name order set up at seeding.
    server.onRegex(QStringLiteral("GET"), QStringLiteral("patpaged/(.*)"), [state](const RecordedRequest &req) {
              const QString needle = req.captures.value(0).trimmed();
              const int skip = queryInt(req, QStringLiteral("skip"), 0);
              // 50 hits if nothing was asked, and 500 at most: a larger limit is cut down without
              // an error, so a client has to page on by the number of hits it received.
              const int limit = qMin(queryInt(req, QStringLiteral("limit"), 50), 500);
              QJsonArray hits;
              int seen = 0;
              QMutexLocker lock(&state->mutex);
              for (const QJsonValue &v : state->patients) {
                  const QJsonObject p = v.toObject();
                  // `seen` counts matches, not patients, as it is raised only after matchesSearch
                  // has said yes. With skip 2 the first two matches see 0 < 2 and 1 < 2 and are
                  // passed over; the third sees 2 < 2, which is false, and is the first one
                  // delivered.
                  if (!matchesSearch(p, needle) || seen++ < skip)
                      continue;
                  if (hits.size() >= limit)
                      break;
                  // The list gets a few fields of the record. The whole record, with address and
                  // phone numbers, comes from "patientnum/<number>".
                  QJsonObject hit;
                  for (const char *key : {"patnum", "name", "prename", "title", "birthday", "location"})
                      hit.insert(QLatin1String(key), p.value(QLatin1String(key)));
                  hits.append(hit);
              }
              return Reply::json(hits);
          })
        .requireAuth();

    // The plain patient search (home-visit dialog, list window, export): every hit.
    server.onRegex(QStringLiteral("GET"), QStringLiteral("pat/(.+)"), [state](const RecordedRequest &req) {
              // Unlike patpaged this route needs at least one character in the path and knows no
              // paging. A search made of blanks alone is trimmed to an empty needle and lists
              // everyone.
              const QString needle = req.captures.value(0).trimmed();
              QJsonArray hits;
              QMutexLocker lock(&state->mutex);
              for (const QJsonValue &v : state->patients) {
                  const QJsonObject p = v.toObject();
                  if (!matchesSearch(p, needle))
                      continue;
                  QJsonObject hit;
                  for (const char *key : {"patnum", "name", "prename", "title", "birthday", "street", "location", "mobil"})
                      hit.insert(QLatin1String(key), p.value(QLatin1String(key)));
                  hits.append(hit);
              }
              return Reply::json(hits);
          })
        .requireAuth();
    server.onRegex(QStringLiteral("GET"), QStringLiteral("patientnum/([^/]+)"), [state](const RecordedRequest &req) {
              // The number is looked up as text, as it stands in the URL. The answer goes through
              // versioned(), as does that of a write, and store_patient puts a change through
              // staleWrite before applying it.
              QMutexLocker lock(&state->mutex);
              const auto it = state->patientByNum.constFind(req.captures.value(0));
              if (it == state->patientByNum.constEnd())
                  return Reply::error(404, QStringLiteral("Patient not found"));
              return versioned(*it);
          })
        .requireAuth();

    // The labels of the BDT fields the hand-over file may carry.
    server.on(QStringLiteral("GET"), QStringLiteral("bdtcodes/"),
              Reply::json(QJsonObject{{QStringLiteral("0211"), QStringLiteral("Arztname")},
                                      {QStringLiteral("3000"), QStringLiteral("Patientennummer")},
                                      {QStringLiteral("3101"), QStringLiteral("Name")},
                                      {QStringLiteral("3102"), QStringLiteral("Vorname")},
                                      {QStringLiteral("3103"), QStringLiteral("Geburtsdatum")},
                                      {QStringLiteral("3104"), QStringLiteral("Titel")},
                                      {QStringLiteral("3105"), QStringLiteral("Versichertennummer")},
                                      {QStringLiteral("3106"), QStringLiteral("Wohnort")},
                                      {QStringLiteral("3107"), QStringLiteral("Straße")},
                                      {QStringLiteral("3108"), QStringLiteral("Versichertenart")},
                                      {QStringLiteral("3110"), QStringLiteral("Geschlecht")},
                                      {QStringLiteral("3112"), QStringLiteral("PLZ")},
                                      {QStringLiteral("3618"), QStringLiteral("Mobiltelefon")},
                                      {QStringLiteral("3619"), QStringLiteral("E-Mail")},
                                      {QStringLiteral("3626"), QStringLiteral("Telefon")}}))
        .requireAuth();

    // The BDT link updates a known patient and creates an unknown one.
    const auto store_patient = [state](const RecordedRequest &req, bool create) {
        // Serves PATCH with `create` false and POST with `create` true. The checks come first, in
        // this order: the shape of the body (422), whether the patient exists (409 or 404), then
        // staleWrite. Nothing is changed until they have passed, and the lock is held from the
        // lookup to the answer, so no other write gets in between.
        if (!req.jsonValid || !req.json.isObject())
            return Reply::error(422, QStringLiteral("Invalid body"));
        const QString patnum = req.captures.value(0);
        QMutexLocker lock(&state->mutex);
        const bool known = state->patientByNum.contains(patnum);
        // Catches both wrong cases at once: creating a patient who exists (both true) and changing
        // one who does not (both false).
        if (known == create)
            return create ? Reply::error(409, QStringLiteral("Patient exists"))
                          : Reply::error(404, QStringLiteral("Patient not found"));
        // For a new patient this is an empty object, which the body then fills; staleWrite is
        // asked just for a known one, as there is nothing to compare a new record with.
        QJsonObject record = state->patientByNum.value(patnum);
        if (known)
            if (const auto stale = staleWrite(req, record))
                return *stale;
        // Merges by key, one level deep: fields the client leaves out keep their value, apart from
        // the rating below, and fields the demo does not know are stored as well.
        const QJsonObject changes = req.jsonObject();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            record.insert(it.key(), it.value());
        // As the practice server does: a change that leaves the rating out resets it.
        if (!create && !changes.contains(QStringLiteral("rating")))
            record.insert(QStringLiteral("rating"), 0);
        // Set after the merge, so that a `patnum` in the body cannot move the record to another
        // number; the one in the URL counts. It is stored as a number, as in the seed.
        record.insert(QStringLiteral("patnum"), patnum.toLongLong());
        state->patientByNum.insert(patnum, record);
        // The array has to follow the index. A known patient is replaced in place and keeps the
        // position in the list, also when the name changed; a new one is appended at the end and
        // not sorted in.
        bool replaced = false;
        for (qsizetype i = 0; i < state->patients.size(); ++i) {
            if (patnumText(state->patients.at(i).toObject().value(QStringLiteral("patnum"))) == patnum) {
                state->patients.replace(i, record);
                replaced = true;
            }
        }
        if (!replaced)
            state->patients.append(record);
        return versioned(record);
    };
    // The pattern lets digits through and nothing else, so store_patient can turn the capture into
    // a number without a check of its own. The same holds for the POST below.
    server.onRegex(QStringLiteral("PATCH"), QStringLiteral("patient/([0-9]+)"),
                   [store_patient](const RecordedRequest &req) { return store_patient(req, false); })
        .requireAuth();
    server.onRegex(QStringLiteral("POST"), QStringLiteral("patient/([0-9]+)"),
                   [store_patient](const RecordedRequest &req) { return store_patient(req, true); })
        .requireAuth();

    addDocumentRoutes(server, state);
    addPracticeRoutes(server, state);
    addRecordRoutes(server, state);
    addReminderRoutes(server, state);
    addOverviewRoutes(server, state);
    // The submission routes are registered first, because they are an argument here; what they
    // return is handed to the form routes.
    addFormRoutes(server, addSubmissionRoutes(server));
    addBrandingRoutes(server);
    addFormAiRoutes(server);
    addLetterAiRoutes(server);
    addContactRoutes(server, seed().value(QStringLiteral("contacts")).toArray());
    // Works the same way: the voicemail routes are registered first, and the function they return
    // becomes the service status that the fax routes ask for.
    addFaxDemo(server, state, addVoicemailRoutes(server));
    // The task routes come before the online and the voicemail lists, since both take the
    // `task_status` returned here. The hook gives an empty object for a patient number that is not
    // known.
    const TaskStatusOf task_status = addTaskRoutes(server, [state](const QString &patnum) {
        QMutexLocker lock(&state->mutex);
        return state->patientByNum.value(patnum);
    });
    addOnlineRoutes(server, task_status);
    addVoicemailList(server, task_status);
    // The users go in as a hook and not as a value, so that the module can ask for the list as it
    // is after later changes.
    addSendRoutes(server, [state] {
        QMutexLocker lock(&state->mutex);
        return state->users;
    });
    // Hands out the live document table, not a copy, for as long as `fn` runs with the lock held.
    // What `fn` changes is changed at once for the other routes. It must not call a hook that
    // locks, as the mutex cannot be taken twice.
    addAnalysisRoutes(server, [state](const std::function<void(QHash<QString, QJsonObject> &)> &fn) {
        QMutexLocker lock(&state->mutex);
        fn(state->documentByFile);
    });

    // Record search, questions and the overview read the documents as they are now.
    SearchSource search;
    // Returns a copy of the list, so that a search can go through it without keeping other
    // requests waiting for the lock.
    search.documents = [state] {
        QMutexLocker lock(&state->mutex);
        return QList<QJsonObject>(state->documentByFile.begin(), state->documentByFile.end());
    };
    search.patient = [state](const QString &patnum) {
        QMutexLocker lock(&state->mutex);
        return state->patientByNum.value(patnum);
    };
    search.entries = [state](const QString &patnum) {
        QMutexLocker lock(&state->mutex);
        // Record entries and notes go into one list, records first, and the added `kind` tells
        // them apart afterwards. The pairs hold pointers to the two arrays, so setting up the loop
        // does not copy them. The number is compared as text because these records keep it as a
        // string.
        QList<QJsonObject> out;
        for (const auto &[list, kind] : {std::pair{&state->records, "record"}, std::pair{&state->notes, "note"}})
            for (const QJsonValue &v : *list) {
                QJsonObject e = v.toObject();
                if (patnumText(e.value(QStringLiteral("patient_number"))) != patnum)
                    continue;
                e.insert(QStringLiteral("kind"), QLatin1String(kind));
                out.append(e);
            }
        return out;
    };
    addSearchRoutes(server, std::move(search));
    addVaccinationRoutes(server, [state](const QString &patnum, const QStringList &names) {
        QMutexLocker lock(&state->mutex);
        // nextId is read here and raised just below, so file name and record carry the same
        // number: patient 1001 on 20 January 2025 with nextId 100 gives
        // 1001_20250120_impfpass_100.pdf. That number also keeps two passes filed on the same day
        // apart.
        const QString file = QStringLiteral("%1_%2_impfpass_%3.pdf")
                                 .arg(patnum, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")))
                                 .arg(state->nextId);
        // `checked` is true from the start, so the document goes straight to the patient's list
        // and does not turn up among the unchecked ones. The caller has to pass a number in
        // digits, since toInt() turns other text into 0, which counts as unassigned.
        QJsonObject doc{{QStringLiteral("id"), state->nextId++},
                        {QStringLiteral("file"), file},
                        {QStringLiteral("patnum"), patnum.toInt()},
                        {QStringLiteral("date"), QDate::currentDate().toString(Qt::ISODate)},
                        {QStringLiteral("created"), nowIso()},
                        {QStringLiteral("source"), QStringLiteral("Upload")},
                        {QStringLiteral("sender"), QStringLiteral("von")},
                        {QStringLiteral("client"), QString()},
                        {QStringLiteral("specialization"), QString()},
                        {QStringLiteral("diagnose"), QString()},
                        {QStringLiteral("desc"), QStringLiteral("Impfpass")},
                        {QStringLiteral("doc_type"), QStringLiteral("Impfpass")},
                        {QStringLiteral("keywords"), QJsonArray()},
                        {QStringLiteral("icd_codes"), QJsonArray()},
                        {QStringLiteral("followups"), QJsonArray()},
                        {QStringLiteral("checked"), true}};
        // The summary with the names of the photos goes into a copy, for the text of the PDF; the
        // stored record has no summary. Rendering takes place with the lock held, so other
        // requests that need the state wait for it.
        QJsonObject standIn = doc;
        standIn.insert(QStringLiteral("summary"), QStringLiteral("Fotos des Impfpasses: ") + names.join(QStringLiteral(", ")));
        state->pdfByFile.insert(file, renderDocumentPdf(standIn, state->patientByNum.value(patnum), state->practice));
        state->documentByFile.insert(file, doc);
        return file;
    }, [state](const QString &patnum, const QJsonObject &body, const QString &user) {
        // The second hook of the vaccination routes: makes a reminder of the practice's usual
        // shape and returns it as stored.
        QMutexLocker lock(&state->mutex);
        const QJsonObject p = state->patientByNum.value(patnum);
        const QDate due = QDate::fromString(body.value(QStringLiteral("due_date")).toString(), QStringLiteral("yyyy-MM-dd"));
        static const QStringList targets{QStringLiteral("patient"), QStringLiteral("arzt"), QStringLiteral("praxis")};
        const QString target = body.value(QStringLiteral("target")).toString();
        const int lead = body.value(QStringLiteral("lead_days")).toInt();
        // An empty object tells the caller that nothing was stored: unknown patient, no valid
        // date, a target outside the three, or a lead time outside 0 to 365 days. A missing lead
        // time reads as 0 and passes.
        if (p.isEmpty() || !due.isValid() || !targets.contains(target) || lead < 0 || lead > 365)
            return QJsonObject();
        // A reminder for "arzt" is tied to the user named in the call, with id and name. For the
        // other targets the id stays null and the name empty.
        QJsonValue doctorId;
        QString doctor;
        for (const QJsonValue &u : std::as_const(state->users))
            if (target == QLatin1String("arzt") && u.toObject().value(QStringLiteral("username")).toString() == user) {
                doctorId = u.toObject().value(QStringLiteral("id"));
                doctor = (u.toObject().value(QStringLiteral("prename")).toString() + QLatin1Char(' ')
                          + u.toObject().value(QStringLiteral("name")).toString())
                             .trimmed();
            }
        // Has the fields that the reminder routes further down work with, so listing, changing and
        // firing treat it like one made there. The trigger date lies the lead time before the due
        // date: due on 2025-03-10 with 7 days gives 2025-03-03.
        const QJsonObject r{{QStringLiteral("id"), state->nextReminderId++},
                            {QStringLiteral("patnum"), patnum.toInt()},
                            {QStringLiteral("patient_label"),
                             p.value(QStringLiteral("name")).toString() + QStringLiteral(", ")
                                 + p.value(QStringLiteral("prename")).toString()},
                            {QStringLiteral("title"), body.value(QStringLiteral("title")).toString()},
                            {QStringLiteral("due_date"), due.toString(QStringLiteral("yyyy-MM-dd"))},
                            {QStringLiteral("trigger_date"), due.addDays(-lead).toString(QStringLiteral("yyyy-MM-dd"))},
                            {QStringLiteral("lead_days"), lead},
                            {QStringLiteral("status"), QStringLiteral("offen")},
                            {QStringLiteral("target"), target},
                            {QStringLiteral("target_user_id"), doctorId},
                            {QStringLiteral("target_user_name"), doctor},
                            {QStringLiteral("channel"), QStringLiteral("auto")},
                            {QStringLiteral("repeat_months"), QJsonValue()},
                            {QStringLiteral("note"), body.value(QStringLiteral("note"))},
                            {QStringLiteral("created_by_name"), user}};
        state->reminders.append(r);
        return r;
    });
    // Registered before the calendar, whose hooks take what this call returns.
    const auto home_visits = addHomeVisitRoutes(server);
    // Tags and their assignments go out by reference under one lock, so that a change to both,
    // such as deleting a tag together with its assignments, is seen whole by other requests. `fn`
    // must not call a hook that locks.
    addAdminRoutes(server, AdminDemoHooks{[state](const std::function<void(QJsonArray &, QHash<QString, QList<int>> &)> &fn) {
        QMutexLocker lock(&state->mutex);
        fn(state->colorTags, state->tagsOfItem);
    }});
    // The users and the demo's date are passed as they are now and not through a hook, so the kept
    // state has to be loaded before this point.
    addCalendarRoutes(server, state->users, CalendarHooks{state->today, home_visits});
    addDashboardRoutes(server);
    const auto patient_of = [state](const QString &patnum) {
        QMutexLocker lock(&state->mutex);
        return state->patientByNum.value(patnum);
    };
    // One store shared by the two calls below, so that the mail routes and the patients' mail
    // routes work on the same filings. It is not part of DemoState and not covered by its mutex.
    auto filings = std::make_shared<PatientMailStore>();
    addMailRoutes(server, MailDemoHooks{state->users, patient_of, filings});
    addPatientMailRoutes(server, filings, patient_of);
    addTravelRoutes(server);
    addUpdateRoutes(server);
    addServerUpdateRoutes(server);
    // Both lookups give an empty object for an unknown patient or file; the caller has to test for
    // that, as no error is raised here.
    addShareRoutes(server, ShareDemoHooks{[state](const QString &patnum) {
                                              QMutexLocker lock(&state->mutex);
                                              return state->patientByNum.value(patnum);
                                          },
                                          [state](const QString &file) {
                                              QMutexLocker lock(&state->mutex);
                                              return state->documentByFile.value(file);
                                          }});
    addSpeechRoutes(server, [state](const QString &file) {
        QMutexLocker lock(&state->mutex);
        return state->documentByFile.value(file);
    });
    addMailAccountRoutes(server, [state] {
        QMutexLocker lock(&state->mutex);
        return state->users;
    });
    // Registered last: their "username/" and "settings/praxis/1" keep what the pages save.
    addSettingsPageRoutes(server, SettingsDemoHooks{
                                      [state] {
                                          // Each of these four hooks locks for itself. The setters
                                          // replace the whole practice record or user list, so a
                                          // caller that wants to change one field reads the value,
                                          // changes it and hands everything back.
                                          QMutexLocker lock(&state->mutex);
                                          return state->practice;
                                      },
                                      [state](const QJsonObject &practice) {
                                          QMutexLocker lock(&state->mutex);
                                          state->practice = practice;
                                      },
                                      [state] {
                                          QMutexLocker lock(&state->mutex);
                                          return state->users;
                                      },
                                      [state](const QJsonArray &users) {
                                          QMutexLocker lock(&state->mutex);
                                          state->users = users;
                                      }});
    // Workstation records kept as saved, over the template route above.
    addWorkstationRoutes(server, state->workstation);
    // Gets the same kind of pair as the settings pages, a getter and a setter for the user list.
    // All of them work on DemoState::users, so a user changed on one page is seen by the others.
    addUserAdminRoutes(server, UserAdminDemoHooks{[state] {
                                                      QMutexLocker lock(&state->mutex);
                                                      return state->users;
                                                  },
                                                  [state](const QJsonArray &users) {
                                                      QMutexLocker lock(&state->mutex);
                                                      state->users = users;
                                                  }});
    // Besides the users the backup gets the content to save and the way back. Those two hooks call
    // practiceSnapshot and restorePractice without locking, because both take the mutex
    // themselves.
    addBackupRoutes(server, BackupDemoHooks{[state] {
                                                QMutexLocker lock(&state->mutex);
                                                return state->users;
                                            },
                                            [state](const QJsonArray &users) {
                                                QMutexLocker lock(&state->mutex);
                                                state->users = users;
                                            },
                                            [state] { return practiceSnapshot(*state); },
                                            [state](const QJsonObject &content) { return restorePractice(*state, content); }});
    addSupportRoutes(server);
    // The rules get a hook instead of the list itself, so they can ask for the users and roles as
    // they stand when a request comes in.
    addAccessRules(server, [state] {
        QMutexLocker lock(&state->mutex);
        return state->users;
    });
}

// The fax service; a filed fax becomes a document of the patient.
void addFaxDemo(FakeServer &server, std::shared_ptr<DemoState> state, std::function<QJsonObject()> serviceStatus)
{
    // The fax module holds no patients and no documents of its own; it reaches them through these
    // hooks. The lookups lock for one call and return copies. An unknown patient gives an empty
    // object and a missing PDF an empty array.
    FaxDemoHooks hooks;
    hooks.patient = [state](const QString &patnum) {
        QMutexLocker lock(&state->mutex);
        return state->patientByNum.value(patnum);
    };
    hooks.document_exists = [state](const QString &file) {
        QMutexLocker lock(&state->mutex);
        return state->documentByFile.contains(file);
    };
    hooks.document_pdf = [state](const QString &file) {
        QMutexLocker lock(&state->mutex);
        return state->pdfByFile.value(file);
    };
    // Dresses a fax up as a document record, so that renderDocumentPdf can draw it. An inbound fax
    // gets the sender "von", which makes the remote station the letterhead; for an outbound one
    // the practice's own name is printed. Where the station has no name, the fax number takes its
    // place, and a fax without a page count counts as one page here.
    const auto stand_in = [](const QJsonObject &fax, const QString &summary) {
        const QString station = fax.value(QStringLiteral("remote_station")).toString();
        return QJsonObject{{QStringLiteral("doc_type"), QStringLiteral("Fax")},
                           {QStringLiteral("sender"), fax.value(QStringLiteral("direction")).toString() == QLatin1String("inbound")
                                                          ? QStringLiteral("von") : QStringLiteral("an")},
                           {QStringLiteral("client"), station.isEmpty() ? fax.value(QStringLiteral("fax_number")).toString() : station},
                           {QStringLiteral("date"), fax.value(QStringLiteral("date")).toString().left(10)},
                           {QStringLiteral("summary"), summary},
                           {QStringLiteral("pages"), fax.value(QStringLiteral("pages")).toInt(1)},
                           {QStringLiteral("file"), QStringLiteral("fax_%1.pdf").arg(fax.value(QStringLiteral("id")).toInteger())}};
    };
    // Taken once, for the render hook. A practice record edited later does not reach the
    // letterhead of outgoing faxes until the demo is seeded again. In return the hook needs no
    // lock.
    const QJsonObject practice = state->practice;
    hooks.render = [stand_in, practice](const QJsonObject &fax, const QString &summary) {
        return renderDocumentPdf(stand_in(fax, summary), {}, practice);
    };
    hooks.file_fax = [state](const QString &patnum, const QJsonObject &fax, const QByteArray &pdf) {
        QMutexLocker lock(&state->mutex);
        const QString date = fax.value(QStringLiteral("date")).toString();
        // Built from patient, day and fax id: patient 1001, 2025-01-20 and fax 7 give
        // 1001_fax_20250120_7.pdf. The same fax filed for the same patient a second time has the
        // same name and takes the place of the earlier document, under a new document id.
        const QString file = QStringLiteral("%1_fax_%2_%3.pdf")
                                 .arg(patnum, QString(date).remove(QLatin1Char('-')).left(8))
                                 .arg(fax.value(QStringLiteral("id")).toInteger());
        const QString station = fax.value(QStringLiteral("remote_station")).toString();
        // Assigned but unchecked, so the fax appears in the patient's list and in the list of
        // documents still to be acknowledged, and not in the inbox.
        QJsonObject doc{{QStringLiteral("id"), state->nextId++},
                        {QStringLiteral("file"), file},
                        {QStringLiteral("patnum"), patnum.toInt()},
                        {QStringLiteral("date"), date.left(10)},
                        {QStringLiteral("created"), nowIso()},
                        {QStringLiteral("source"), QStringLiteral("FAX")},
                        {QStringLiteral("sender"), QStringLiteral("von")},
                        {QStringLiteral("client"), station.isEmpty() ? fax.value(QStringLiteral("fax_number")).toString() : station},
                        {QStringLiteral("specialization"), QString()},
                        {QStringLiteral("diagnose"), QString()},
                        {QStringLiteral("desc"), QStringLiteral("Fax")},
                        {QStringLiteral("doc_type"), QStringLiteral("Fax")},
                        {QStringLiteral("keywords"), QJsonArray()},
                        {QStringLiteral("icd_codes"), QJsonArray()},
                        {QStringLiteral("followups"), QJsonArray()},
                        {QStringLiteral("checked"), false}};
        // Bytes and record go in under one lock and the same key, so no request finds the document
        // without its PDF.
        state->pdfByFile.insert(file, pdf);
        state->documentByFile.insert(file, doc);
        return file;
    };
    hooks.service_status = std::move(serviceStatus);
    addFaxRoutes(server, std::move(hooks));
    addAwRoutes(server);
}

// Colour tags, per-user preferences and the user directory of the chat.
void addPracticeRoutes(FakeServer &server, std::shared_ptr<DemoState> state)
{
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PATCH = QStringLiteral("PATCH");
    // Reads the name from the `sub` claim of the token. The preferences routes that use it require
    // a login, so a request without a valid token does not get this far.
    const auto user_of = [](const RecordedRequest &req) {
        return FakeServer::tokenClaims(req.bearerToken()).value(QStringLiteral("sub")).toString();
    };

    server.on(GET, QStringLiteral("color-tags"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->colorTags);
          })
        .requireAuth();
    const auto toggle_tag = [state](const RecordedRequest &req, bool assign) {
        const QJsonObject body = req.jsonObject();
        // -1 stands for an id that is missing or no number; the test below turns it into a 422, as
        // it does for an empty type.
        const int tag = body.value(QStringLiteral("color_tag_id")).toInt(-1);
        const QString type = body.value(QStringLiteral("item_type")).toString();
        const int item = body.value(QStringLiteral("item_id")).toInt(-1);
        if (!req.jsonValid || tag < 0 || item < 0 || type.isEmpty())
            return Reply::error(422, QStringLiteral("Invalid body"));
        QMutexLocker lock(&state->mutex);
        bool known = false;
        for (const QJsonValue &t : std::as_const(state->colorTags))
            known = known || t.toObject().value(QStringLiteral("id")).toInt() == tag;
        // The tag is looked up before operator[] below, which creates an entry for the item if
        // there is none. A refused request so leaves nothing behind.
        if (!known)
            return Reply::error(404, QStringLiteral("Color tag not found"));
        QList<int> &tags = state->tagsOfItem[type + QLatin1Char('/') + QString::number(item)];
        // Both directions can be repeated: a tag that is already there is not added twice, and
        // removing one that is not there changes nothing and is still answered with success.
        if (assign && !tags.contains(tag))
            tags.append(tag);
        if (!assign)
            tags.removeAll(tag);
        return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}});
    };
    server.on(POST, QStringLiteral("color-tags/assign"),
              [toggle_tag](const RecordedRequest &req) { return toggle_tag(req, true); })
        .requireAuth();
    server.on(POST, QStringLiteral("color-tags/remove"),
              [toggle_tag](const RecordedRequest &req) { return toggle_tag(req, false); })
        .requireAuth();
    server.on(POST, QStringLiteral("color-tags/items/bulk"), [state](const RecordedRequest &req) {
              const QJsonObject body = req.jsonObject();
              const QString type = body.value(QStringLiteral("item_type")).toString();
              QJsonObject out;
              QMutexLocker lock(&state->mutex);
              for (const QJsonValue &id : body.value(QStringLiteral("item_ids")).toArray()) {
                  // Each id that was asked for gets a key in the answer, an item without tags an
                  // empty array: ids 51 and 52 with one tag on 51 give a list of one for "51" and
                  // an empty list for "52". Ids of tags that no longer exist match nothing in
                  // colorTags and drop out.
                  QJsonArray tags;
                  for (int tag : state->tagsOfItem.value(type + QLatin1Char('/') + QString::number(id.toInt())))
                      for (const QJsonValue &t : std::as_const(state->colorTags))
                          if (t.toObject().value(QStringLiteral("id")).toInt() == tag)
                              tags.append(t);
                  out.insert(QString::number(id.toInt()), tags);
              }
              return Reply::json(out);
          })
        .requireAuth();

    server.on(GET, QStringLiteral("settings/user-preferences"), [state, user_of](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              // value() does not create an entry, so a user who has saved nothing gets an empty
              // object and leaves no trace in the state.
              return Reply::json(QJsonObject{{QStringLiteral("preferences"), state->preferencesOfUser.value(user_of(req))}});
          })
        .requireAuth();
    server.on(PATCH, QStringLiteral("settings/user-preferences"), [state, user_of](const RecordedRequest &req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              // operator[] starts an empty record at a user's first save. The merge is one level
              // deep: a nested object in the body replaces the stored one as a whole, and keys
              // that are not sent keep their value. The answer holds the full merged preferences.
              QJsonObject &prefs = state->preferencesOfUser[user_of(req)];
              const QJsonObject changes = req.jsonObject();
              for (auto it = changes.begin(); it != changes.end(); ++it)
                  prefs.insert(it.key(), it.value());
              return Reply::json(QJsonObject{{QStringLiteral("preferences"), prefs}});
          })
        .requireAuth();

    server.on(GET, QStringLiteral("groups/all"), Reply::json(QJsonArray{})).requireAuth();
    // Who is in the chat now: nobody without the chat service, which answers
    // this itself while it runs (demo_chat.cpp).
    server.on(GET, QStringLiteral("chatusers/"), Reply::json(QJsonArray{})).requireAuth();
}

// Local time without a zone, in the same fixed-width form as `created` in the seed.
// DemoState::documents sorts these strings as text, so another format would break the order of the
// lists.
QString nowIso()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Uploads, the inbox, the check lists, saving, acknowledging and deleting
// documents, so that the client's document road can be walked in the demo.
void addDocumentRoutes(FakeServer &server, std::shared_ptr<DemoState> state)
{
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PATCH = QStringLiteral("PATCH"),
                  DEL = QStringLiteral("DELETE");

    server.onRegex(GET, QStringLiteral("patfiles/([^/]+)"), [state](const RecordedRequest &req) {
              const QString patnum = req.captures.value(0);
              QMutexLocker lock(&state->mutex);
              // assigned() is asked first, because a document with the number 0 counts as inbox
              // and would otherwise be listed under "patfiles/0".
              return Reply::json(state->documents([&](const QJsonObject &d) {
                  return DemoState::assigned(d) && patnumText(d.value(QStringLiteral("patnum"))) == patnum;
              }));
          })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("patfiles/(.+)/suggestion"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              // Goes from the file to the proposed number and from there to the patient. An
              // unknown file, a document without a proposal and a number without a patient all end
              // in the same place: an empty object with status 200, which means that there is
              // nothing to propose. An empty number text finds no patient, so no separate test is
              // needed.
              const QJsonObject doc = state->documentByFile.value(req.captures.value(0));
              const QString patnum = patnumText(doc.value(QStringLiteral("suggested_patnum")));
              const QJsonObject patient = state->patientByNum.value(patnum);
              if (patient.isEmpty())
                  return Reply::json(QJsonObject{});
              QJsonObject hit;
              for (const char *key : {"patnum", "name", "prename"})
                  hit.insert(QLatin1String(key), patient.value(QLatin1String(key)));
              return Reply::json(QJsonObject{{QStringLiteral("suggested_patient"), hit},
                                             {QStringLiteral("match_confidence"), doc.value(QStringLiteral("match_confidence"))},
                                             {QStringLiteral("patient_name_extracted"), fullName(patient)}});
          })
        .requireAuth();


    // The message reading without an AI: the keyword list's answer, and a
    // task id for a proposal with a title.
    server.on(POST, QStringLiteral("triage/message"), [](const RecordedRequest &req) {
              // Subject and body are searched together in lower case, so "REZEPT" in either of
              // them is enough for the category and for the task title "Rezept ausstellen".
              // Everything else becomes "sonstiges". A body that is no object gives empty texts
              // and so the second answer too.
              const QString text = (req.json.object().value(QStringLiteral("subject")).toString() + QLatin1Char(' ')
                                    + req.json.object().value(QStringLiteral("body")).toString()).toLower();
              const bool rezept = text.contains(QLatin1String("rezept"));
              return Reply::json(QJsonObject{
                  {QStringLiteral("category"), rezept ? QStringLiteral("rezept") : QStringLiteral("sonstiges")},
                  {QStringLiteral("label"), rezept ? QStringLiteral("Rezept") : QStringLiteral("Sonstiges")},
                  {QStringLiteral("source"), QStringLiteral("rules")},
                  {QStringLiteral("ai_available"), false},
                  {QStringLiteral("patients"), QJsonArray{}},
                  {QStringLiteral("patnum"), QJsonValue()},
                  {QStringLiteral("task"), QJsonObject{{QStringLiteral("title"), rezept ? QStringLiteral("Rezept ausstellen")
                                                                                         : QStringLiteral("Nachricht bearbeiten")},
                                                       {QStringLiteral("description"), QString()}}}});
          })
        .requireAuth();

    // The ICD-10 index: the demo's codes with their titles; "terminal" is
    // false for three-character codes that have sub-codes.
    server.on(GET, QStringLiteral("icd/lookup"), [](const RecordedRequest &req) {
              // Built once at the first request. The bool in each pair is `terminal`: I10 has the
              // sub-code I10.90 and is therefore false.
              static const QMap<QString, QPair<QString, bool>> catalogue = {
                  {QStringLiteral("I10"), {QStringLiteral("Essentielle (primäre) Hypertonie"), false}},
                  {QStringLiteral("I10.90"), {QStringLiteral("Essentielle Hypertonie, nicht näher bezeichnet"), true}},
                  {QStringLiteral("E11.9"), {QStringLiteral("Diabetes mellitus, Typ 2, ohne Komplikationen"), true}},
                  {QStringLiteral("J06.9"), {QStringLiteral("Akute Infektion der oberen Atemwege, nicht näher bezeichnet"), true}},
                  {QStringLiteral("I25.11"), {QStringLiteral("Atherosklerotische Herzkrankheit, Ein-Gefäß-Erkrankung"), true}},
                  {QStringLiteral("E78.0"), {QStringLiteral("Reine Hypercholesterinämie"), true}},
                  {QStringLiteral("J45.0"), {QStringLiteral("Vorwiegend allergisches Asthma bronchiale"), true}},
                  {QStringLiteral("I48.9"), {QStringLiteral("Vorhofflimmern und Vorhofflattern, nicht näher bezeichnet"), true}},
                  {QStringLiteral("D50.9"), {QStringLiteral("Eisenmangelanämie, nicht näher bezeichnet"), true}},
              };
              QJsonObject codes;
              for (const QString &code : req.queryValue(QStringLiteral("codes")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                  // A code that is not in the list is answered too, with in_catalog false, an
                  // empty title and terminal true, so one unknown code does not spoil the answer
                  // for the rest. Codes are trimmed, so "I10, E11.9" works with the blank, and the
                  // trimmed form is the key in the answer.
                  const auto it = catalogue.constFind(code.trimmed());
                  codes.insert(code.trimmed(),
                               QJsonObject{{QStringLiteral("catalog_available"), true},
                                           {QStringLiteral("title"), it == catalogue.constEnd() ? QString() : it->first},
                                           {QStringLiteral("terminal"), it == catalogue.constEnd() || it->second},
                                           {QStringLiteral("in_catalog"), it != catalogue.constEnd()}});
              }
              return Reply::json(QJsonObject{{QStringLiteral("codes"), codes}});
          })
        .requireAuth();

    server.on(POST, QStringLiteral("ai/translate"), [](const RecordedRequest &req) {
              const QJsonObject body = req.jsonObject();
              // Counts how many of the three sources the body names; none, two or three are
              // refused. A key counts by being there, whatever its value.
              const int sources = int(body.contains(QStringLiteral("text"))) + int(body.contains(QStringLiteral("filename")))
                                  + int(body.contains(QStringLiteral("fax_id")));
              if (sources != 1)
                  return Reply::error(422, QStringLiteral("Genau eine Quelle angeben."));
              return Reply::json(QJsonObject{
                  {QStringLiteral("translation"), QStringLiteral("(Demo) Übersetzung des Dokuments.")},
                  {QStringLiteral("source_label"), QStringLiteral("Deutsch")},
                  {QStringLiteral("source_language"), QStringLiteral("de")},
                  {QStringLiteral("target"), body.value(QStringLiteral("target")).toString()},
                  {QStringLiteral("truncated"), false}});
          })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("fileinfo/(.+)"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              // A const lookup, which neither creates an entry nor detaches the hash. The record
              // goes out through versioned(), as it does from the PATCH of the same document.
              const auto it = state->documentByFile.constFind(req.captures.value(0));
              if (it == state->documentByFile.constEnd())
                  return Reply::error(404, QStringLiteral("File not found"));
              return versioned(*it);
          })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("file/(.+)"), [state](const RecordedRequest &req) {
              const QString file = req.captures.value(0);
              QMutexLocker lock(&state->mutex);
              const auto it = state->pdfByFile.constFind(file);
              if (it == state->pdfByFile.constEnd())
                  return Reply::error(404, QStringLiteral("File not found"));
              // "inline" asks the client to show the document instead of saving it. The file name
              // stands in quotes because it may contain blanks.
              return Reply::raw(*it, "application/pdf")
                  .withHeader("Content-Disposition", "inline; filename=\"" + file.toUtf8() + '"');
          })
        .requireAuth();

    // The viewing copy of a document; the archive keeps the document itself.
    server.onRegex(DEL, QStringLiteral("file/(.+)"))
        .reply(Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}}))
        .requireAuth();

    server.onRegex(DEL, QStringLiteral("pfile/(.+)"), [state](const RecordedRequest &req) {
              // Deletes the document itself, record and bytes, unlike DELETE "file/<name>" above,
              // which answers success and changes nothing.
              QMutexLocker lock(&state->mutex);
              const QString file = req.captures.value(0);
              // remove() tells whether the record was there, so this is the test and the deletion
              // in one step; the bytes follow only if it was.
              if (!state->documentByFile.remove(file))
                  return Reply::error(404, QStringLiteral("File not found"));
              state->pdfByFile.remove(file);
              return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}});
          })
        .requireAuth();

    server.on(GET, QStringLiteral("newfilescount/"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              // Count and page are both taken from inbox(), so they agree as long as nothing
              // changes between the two requests. An assigned document leaves both at once.
              return Reply::json(state->inbox().size());
          })
        .requireAuth();
    server.on(GET, QStringLiteral("newfilespaged"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              // The full list is built and sorted for each request and then cut. 100 entries
              // without a limit, 500 at most, and larger wishes are cut without an error.
              return Reply::json(page(state->inbox(), queryInt(req, QStringLiteral("skip"), 0),
                                      qMin(queryInt(req, QStringLiteral("limit"), 100), 500)));
          })
        .requireAuth();
    server.on(GET, QStringLiteral("filescheckedcount/"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->unchecked(QString()).size());
          })
        .requireAuth();
    server.on(GET, QStringLiteral("filescheckedpaged"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(page(state->unchecked(QString()), queryInt(req, QStringLiteral("skip"), 0),
                                      qMin(queryInt(req, QStringLiteral("limit"), 100), 500)));
          })
        .requireAuth();
    server.onRegex(GET, QStringLiteral("arztcheckedcount/([^/]+)"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->unchecked(req.captures.value(0)).size());
          })
        .requireAuth();
    server.onRegex(GET, QStringLiteral("arztcheckedpaged/([^/]+)"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              // The captured text is the doctor's id, compared in unchecked(). Without a limit a
              // doctor gets 50 entries, where the two practice-wide lists give 100.
              return Reply::json(page(state->unchecked(req.captures.value(0)), queryInt(req, QStringLiteral("skip"), 0),
                                      qMin(queryInt(req, QStringLiteral("limit"), 50), 500)));
          })
        .requireAuth();

    server.onRegex(PATCH, QStringLiteral("checkfile/(.+)"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              auto it = state->documentByFile.find(req.captures.value(0));
              if (it == state->documentByFile.end())
                  return Reply::error(404, QStringLiteral("File not found"));
              // Changes the record in the table through the iterator. There is no staleWrite
              // check, as this sets one field to the same value whoever does it, and doing it
              // twice has no further effect. The document then leaves the lists of unchecked ones.
              it->insert(QStringLiteral("checked"), true);
              return Reply::json(*it);
          })
        .requireAuth();

    server.onRegex(PATCH, QStringLiteral("patfile/(.+)"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              auto it = state->documentByFile.find(req.captures.value(0));
              if (it == state->documentByFile.end())
                  return Reply::error(404, QStringLiteral("File not found"));
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              // Asked before the first field is changed. The lock is held from the lookup to the
              // answer, so no other write can slip in between the check and the change.
              if (const auto stale = staleWrite(req, *it))
                  return *stale;
              const QJsonObject changes = req.jsonObject();
              for (auto c = changes.begin(); c != changes.end(); ++c) {
                  // `file` is the key of both tables and `id` names the document, so neither may
                  // change here. They are passed over without an error, which lets a client send
                  // the whole record back. A `patnum` in the body is what moves a document from
                  // the inbox to a patient.
                  if (c.key() != QLatin1String("file") && c.key() != QLatin1String("id"))
                      it->insert(c.key(), c.value());
              }
              return versioned(*it);
          })
        .requireAuth();

    server.onRegex(PATCH, QStringLiteral("doc_to_pat/([^/]+)"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              const QString patnum = req.queryValue(QStringLiteral("patnum"));
              // The doctor comes from the path, the patient from the query. The loop takes
              // references, so the records in the table change. Documents that are already checked
              // keep their doctor; the others move to the new one, whoever had them before. The
              // answer is the same when nothing matched.
              for (QJsonObject &doc : state->documentByFile) {
                  if (patnumText(doc.value(QStringLiteral("patnum"))) == patnum && !doc.value(QStringLiteral("checked")).toBool())
                      doc.insert(QStringLiteral("doctor_id"), req.captures.value(0).toInt());
              }
              return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}});
          })
        .requireAuth();

    for (const char *path : {"specs", "specs/"}) {
        server.on(GET, QLatin1String(path),
                  Reply::json(QJsonArray{QStringLiteral("Allgemeinmedizin"), QStringLiteral("Innere Medizin"),
                                         QStringLiteral("Kardiologie"), QStringLiteral("Laboratoriumsmedizin"),
                                         QStringLiteral("Radiologie"), QStringLiteral("Pneumologie"),
                                         QStringLiteral("Gynäkologie"), QStringLiteral("Pädiatrie")}))
            .requireAuth();
    }
    for (const char *path : {"doctypes", "doctypes/"}) {
        server.on(GET, QLatin1String(path),
                  Reply::json(QJsonArray{QStringLiteral("Arztbrief"), QStringLiteral("Befund"),
                                         QStringLiteral("Laborbefund"), QStringLiteral("Entlassbrief"),
                                         QStringLiteral("Röntgenbefund"), QStringLiteral("Pflegebericht"),
                                         QStringLiteral("Sonstiges")}))
            .requireAuth();
    }
    {
        // The practice's keyword list: objects with their name, as the server
        // keeps them (seeded with the other seed data, before a kept state).
        server.on(GET, QStringLiteral("doc-keywords"), [state](const RecordedRequest &) {
                  QMutexLocker lock(&state->mutex);
                  return Reply::json(state->keywords);
              })
            .requireAuth();
        server.on(QStringLiteral("POST"), QStringLiteral("doc-keywords"), [state](const RecordedRequest &req) {
                  // Trimmed before the checks, so a name of blanks counts as empty, and the limit
                  // of 60 applies to what is really stored.
                  const QString name = req.json.object().value(QStringLiteral("name")).toString().trimmed();
                  if (name.isEmpty() || name.size() > 60)
                      return Reply::error(422, QStringLiteral("Ungültiges Schlagwort"));
                  QMutexLocker lock(&state->mutex);
                  // Compared without regard to case: "labor" is refused with a 409 while "Labor"
                  // is in the list. The lock covers search and append, so two requests cannot add
                  // the same word at the same time.
                  for (const QJsonValue &v : std::as_const(state->keywords))
                      if (v.toObject().value(QStringLiteral("name")).toString().compare(name, Qt::CaseInsensitive) == 0)
                          return Reply::error(409, QStringLiteral("Schlagwort existiert bereits"));
                  // The number comes from a counter that is kept across restarts, so the id of a
                  // deleted keyword is not given to a new one.
                  const QJsonObject k{{QStringLiteral("id"), state->nextKeywordId++}, {QStringLiteral("name"), name}};
                  state->keywords.append(k);
                  return Reply::json(k, 201);
              })
            .requireAuth();
        server.onRegex(QStringLiteral("DELETE"), QStringLiteral("doc-keywords/([0-9]+)"), [state](const RecordedRequest &req) {
                  QMutexLocker lock(&state->mutex);
                  // Returns right after the removal, so the loop does not go on over the shortened
                  // array. Documents that carry the word keep it; this list is separate from their
                  // own keywords.
                  for (int i = 0; i < state->keywords.size(); ++i)
                      if (state->keywords.at(i).toObject().value(QStringLiteral("id")).toInt() == req.captures.value(0).toInt()) {
                          state->keywords.removeAt(i);
                          return Reply::empty(204);
                      }
                  return Reply::error(404, QStringLiteral("Schlagwort nicht gefunden"));
              })
            .requireAuth();
    }

    // An upload lands in the inbox, as the practice server does with scans.
    server.on(POST, QStringLiteral("patfiles"), [state](const RecordedRequest &req) {
              // One file per request, in the part named "files". A part without a file name or
              // without content is refused, so no document without bytes gets into the inbox this
              // way.
              const auto *part = req.part(QStringLiteral("files"));
              if (!part || part->filename.isEmpty() || part->data.isEmpty())
                  return Reply::error(422, QStringLiteral("No file"));
              // Keeps the last part of the path, in case a client sends folders along:
              // "scans/a.pdf" becomes "a.pdf". The result is the key under which the document is
              // stored and asked for.
              QString file = QFileInfo(part->filename).fileName();
              QMutexLocker lock(&state->mutex);
              // A name that is taken gets the coming document id in front: with nextId 100,
              // "scan.pdf" becomes "100_scan.pdf". The counter is raised only below, so prefix and
              // id are the same number. The client learns the final name from the answer and has
              // to use that one.
              if (state->documentByFile.contains(file))
                  file = QStringLiteral("%1_%2").arg(state->nextId).arg(file);
              // A null patient number is what puts the document into the inbox. The form fields
              // below may replace these defaults.
              QJsonObject doc{{QStringLiteral("id"), state->nextId++},
                              {QStringLiteral("file"), file},
                              {QStringLiteral("patnum"), QJsonValue()},
                              {QStringLiteral("date"), QJsonValue()},
                              {QStringLiteral("created"), nowIso()},
                              {QStringLiteral("source"), QStringLiteral("Scan")},
                              {QStringLiteral("sender"), QStringLiteral("von")},
                              {QStringLiteral("client"), QString()},
                              {QStringLiteral("specialization"), QString()},
                              {QStringLiteral("diagnose"), QString()},
                              {QStringLiteral("desc"), QString()},
                              {QStringLiteral("doc_type"), QString()},
                              {QStringLiteral("keywords"), QJsonArray()},
                              {QStringLiteral("icd_codes"), QJsonArray()},
                              {QStringLiteral("followups"), QJsonArray()},
                              {QStringLiteral("checked"), false}};
              // The other fields of the form are laid over the defaults by name, as strings. File
              // parts, "type" and empty fields are left out, so an empty field does not wipe a
              // default. A patient number sent here is text, which assigned() and patnumText both
              // understand.
              for (const auto &field : req.parts) {
                  if (!field.hasFilename && field.name != QLatin1String("type") && !field.data.isEmpty())
                      doc.insert(field.name, QString::fromUtf8(field.data));
              }
              // The server converts what it stores to PDF for viewing; the demo
              // keeps PDFs and shows a stand-in page for anything else.
              QByteArray pdf = part->data.startsWith("%PDF") ? part->data : QByteArray();
              // Decided by the first bytes and not by the file name: a PDF starts with %PDF. Type
              // and summary for the drawn page go into a copy, so the stored record keeps its own
              // fields. The patient line of that page stays blank, as no patient is passed.
              if (pdf.isEmpty()) {
                  QJsonObject standIn = doc;
                  standIn.insert(QStringLiteral("doc_type"), QStringLiteral("Upload"));
                  standIn.insert(QStringLiteral("summary"), QStringLiteral("Hochgeladene Datei: ") + file);
                  pdf = renderDocumentPdf(standIn, {}, state->practice);
              }
              state->pdfByFile.insert(file, pdf);
              state->documentByFile.insert(file, doc);
              return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")},
                                             {QStringLiteral("file"), file},
                                             {QStringLiteral("id"), doc.value(QStringLiteral("id"))}});
          })
        .requireAuth();

    // The import of an older installation: the patient check, and the two
    // filings, which land in the patient's document list unacknowledged.
    server.onRegex(GET, QStringLiteral("patients/num/([^/]+)"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              // The same lookup as "patientnum/<number>", here with the plain record as the
              // answer.
              const auto it = state->patientByNum.constFind(req.captures.value(0));
              if (it == state->patientByNum.constEnd())
                  return Reply::error(404, QStringLiteral("Patient not found"));
              return Reply::json(*it);
          })
        .requireAuth();
    const auto file_import = [state](const QJsonObject &body, const QString &name, const QByteArray &pdfBytes,
                                     const QString &source) {
        // Does the filing for both import routes. The number may be a JSON number or text. The
        // patient is checked first, then the name, and the counter is raised only after both, so a
        // refused import uses up no id.
        const QString patnum = patnumText(body.value(QStringLiteral("patnum")));
        QMutexLocker lock(&state->mutex);
        if (!state->patientByNum.contains(patnum))
            return Reply::error(404, QStringLiteral("Patient not found"));
        // Folders in the name are dropped. What is left has to end in .pdf, in upper or lower
        // case; an empty name, as from a missing field, is refused as well.
        QString file = QFileInfo(name).fileName();
        if (file.isEmpty() || !file.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
            return Reply::error(422, QStringLiteral("No PDF"));
        // Same rule as for uploads: a name that is taken gets nextId in front before that id is
        // used for the record.
        if (state->documentByFile.contains(file))
            file = QStringLiteral("%1_%2").arg(state->nextId).arg(file);
        // Assigned from the start, so it skips the inbox. The date is the day of the import, not
        // that of the original paper.
        QJsonObject doc{{QStringLiteral("id"), state->nextId++},
                        {QStringLiteral("file"), file},
                        {QStringLiteral("patnum"), patnum.toInt()},
                        {QStringLiteral("date"), QDate::currentDate().toString(Qt::ISODate)},
                        {QStringLiteral("created"), nowIso()},
                        {QStringLiteral("source"), source},
                        {QStringLiteral("sender"), QStringLiteral("von")},
                        {QStringLiteral("client"), QStringLiteral("Import aus altem System")},
                        {QStringLiteral("specialization"), QString()},
                        {QStringLiteral("diagnose"), QString()},
                        {QStringLiteral("desc"), body.value(QStringLiteral("desc")).toString()},
                        {QStringLiteral("doc_type"), QStringLiteral("Import")},
                        {QStringLiteral("keywords"), QJsonArray()},
                        {QStringLiteral("icd_codes"), QJsonArray()},
                        {QStringLiteral("followups"), QJsonArray()},
                        {QStringLiteral("checked"), false}};
        QByteArray pdf = pdfBytes;
        // With bytes that are no PDF a page is drawn instead. The second route relies on this: it
        // passes an empty array and still gets a document that can be opened.
        if (!pdf.startsWith("%PDF")) {
            QJsonObject standIn = doc;
            standIn.insert(QStringLiteral("summary"), QStringLiteral("Importiert: ") + file);
            pdf = renderDocumentPdf(standIn, state->patientByNum.value(patnum), state->practice);
        }
        state->pdfByFile.insert(file, pdf);
        state->documentByFile.insert(file, doc);
        return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}, {QStringLiteral("file"), file}});
    };
    server.on(POST, QStringLiteral("documents/import/"), [file_import](const RecordedRequest &req) {
              const QJsonObject body = req.jsonObject();
              const QByteArray pdf = QByteArray::fromBase64(body.value(QStringLiteral("file")).toString().toLatin1());
              // Checked here, before file_import: that function would draw a page for missing or
              // broken Base64, and the import would look as if it had worked.
              if (!pdf.startsWith("%PDF"))
                  return Reply::error(422, QStringLiteral("No PDF"));
              return file_import(body, body.value(QStringLiteral("documentname")).toString(), pdf,
                                 QStringLiteral("Import aus altem System"));
          })
        .requireAuth();
    // The copy lies in the server's own folder; the demo shows a stand-in page.
    server.on(POST, QStringLiteral("patfiles/import/"), [file_import](const RecordedRequest &req) {
              const QJsonObject body = req.jsonObject();
              return file_import(body, body.value(QStringLiteral("file")).toString(), QByteArray(), QStringLiteral("Import"));
          })
        .requireAuth();
}

// The record card, notes, the user directory's single reads and the
// The diagnoses and medication overviews, gathered from the patient's
// documents: a diagnosis with an ICD code counts as chronic, one without as
// acute; documents without keywords count as not yet keyworded until a
// keywording batch has run. Medications come from imported plans only.
namespace {

// The reference to a document that stands behind a diagnosis. Without a date of its own the upload
// time is used, so the value may be a day or a full timestamp.
QJsonObject sourceOf(const QJsonObject &doc)
{
    const QString date = doc.value(QStringLiteral("date")).toString();
    return QJsonObject{{QStringLiteral("date"), date.isEmpty() ? doc.value(QStringLiteral("created")).toString() : date},
                       {QStringLiteral("label"), doc.value(QStringLiteral("doc_type")).toString() + QStringLiteral(" – ")
                                                     + doc.value(QStringLiteral("client")).toString()},
                       {QStringLiteral("file"), doc.value(QStringLiteral("file"))}};
}

// Call with the lock held.
QJsonObject problemsOf(const DemoState &state, const QString &patnum)
{
    // A QMap and not a QHash, so that the diagnoses come out sorted by name, in the same order at
    // each request.
    QMap<QString, QJsonObject> byName;
    int total = 0, unanalyzed = 0;
    QList<QJsonObject> docs;
    for (const QJsonObject &d : state.documentByFile)
        if (DemoState::assigned(d) && patnumText(d.value(QStringLiteral("patnum"))) == patnum)
            docs.append(d);
    // Oldest first, and the loop below depends on it: `first` is set once, `last` is overwritten
    // by each later document, and putting each source in front leaves the newest on top. ISO days
    // sort correctly as text; a document without a date has an empty text and comes first.
    std::sort(docs.begin(), docs.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(QStringLiteral("date")).toString() < b.value(QStringLiteral("date")).toString();
    });
    for (const QJsonObject &d : docs) {
        ++total;
        // Counted before the test for a diagnosis, so a document without one still appears in both
        // numbers.
        if (d.value(QStringLiteral("keywords")).toArray().isEmpty())
            ++unanalyzed;
        const QString name = d.value(QStringLiteral("diagnose")).toString().trimmed();
        if (name.isEmpty())
            continue;
        // The wording of the diagnosis is the key, so two spellings give two entries. A new entry
        // starts at count 0 and without `first`; that missing field is how the code below
        // recognises the first document.
        QJsonObject e = byName.value(name, QJsonObject{{QStringLiteral("name"), name},
                                                       {QStringLiteral("codes"), QJsonArray{}},
                                                       {QStringLiteral("count"), 0},
                                                       {QStringLiteral("wording"), QJsonArray{name}},
                                                       {QStringLiteral("sources"), QJsonArray{}}});
        const QJsonObject src = sourceOf(d);
        if (!e.contains(QStringLiteral("first")))
            e.insert(QStringLiteral("first"), src.value(QStringLiteral("date")));
        e.insert(QStringLiteral("last"), src.value(QStringLiteral("date")));
        e.insert(QStringLiteral("count"), e.value(QStringLiteral("count")).toInt() + 1);
        QJsonArray sources = e.value(QStringLiteral("sources")).toArray();
        sources.prepend(src);
        e.insert(QStringLiteral("sources"), sources);
        QJsonArray codes = e.value(QStringLiteral("codes")).toArray();
        // The documents call the field "titel", the answer calls it "title". Whole objects are
        // compared, so a code that several documents name with the same title is listed once.
        for (const QJsonValue &c : d.value(QStringLiteral("icd_codes")).toArray()) {
            const QJsonObject code{{QStringLiteral("code"), c.toObject().value(QStringLiteral("code"))},
                                   {QStringLiteral("title"), c.toObject().value(QStringLiteral("titel"))}};
            if (!codes.contains(code))
                codes.append(code);
        }
        e.insert(QStringLiteral("codes"), codes);
        byName.insert(name, e);
    }
    QJsonArray chronic, acute;
    for (const QJsonObject &e : std::as_const(byName))
        (e.value(QStringLiteral("codes")).toArray().isEmpty() ? acute : chronic).append(e);
    // toVariant() turns the stored number into text, 1001 into "1001", to compare it with the one
    // from the URL. Before the first batch and after a run over the whole archive the text is
    // empty and matches no patient. For a match the open count is reported as 0; the documents
    // themselves are not changed by a batch.
    const bool tagged = state.batch.value(QStringLiteral("patnum")).toVariant().toString() == patnum;
    return QJsonObject{{QStringLiteral("chronic"), chronic},
                       {QStringLiteral("acute"), acute},
                       {QStringLiteral("past"), QJsonArray{}},
                       {QStringLiteral("documents_unanalyzed"), tagged ? 0 : unanalyzed},
                       {QStringLiteral("documents_total"), total},
                       {QStringLiteral("ai_used"), true},
                       {QStringLiteral("patient_reported"), QJsonObject{{QStringLiteral("conditions"), QJsonArray{}},
                                                                        {QStringLiteral("allergies"), QJsonArray{}}}}};
}

// Call with the lock held.
QJsonObject medicationsOf(const DemoState &state, const QString &patnum)
{
    QJsonArray current;
    QJsonObject basis;
    // Goes through the plans in the order of import. Plans that were taken back are passed over,
    // so neither their medications nor their date show up.
    for (const QJsonValue &v : state.scansOfPatient.value(patnum)) {
        const QJsonObject scan = v.toObject();
        if (scan.value(QStringLiteral("removed")).toBool())
            continue;
        const QJsonObject src{{QStringLiteral("kind"), QStringLiteral("bmp")},
                              {QStringLiteral("scan_id"), scan.value(QStringLiteral("scan_id"))},
                              {QStringLiteral("date"), scan.value(QStringLiteral("date"))},
                              {QStringLiteral("label"), QStringLiteral("Medikationsplan (BMP)")}};
        // The medications keep the fields read from the plan and get their origin added. First and
        // last are the same day, as a plan is one point in time. A substance that stands on two
        // plans appears twice.
        for (const QJsonValue &m : scan.value(QStringLiteral("medications")).toArray()) {
            QJsonObject e = m.toObject();
            e.insert(QStringLiteral("origin"), QStringLiteral("bmp"));
            e.insert(QStringLiteral("first"), scan.value(QStringLiteral("date")));
            e.insert(QStringLiteral("last"), scan.value(QStringLiteral("date")));
            e.insert(QStringLiteral("sources"), QJsonArray{src});
            current.append(e);
        }
        // Overwritten by each plan that was not taken back, so the latest import is named as the
        // basis, while `current` collects the medications of all of them.
        basis = QJsonObject{{QStringLiteral("kind"), QStringLiteral("bmp")},
                            {QStringLiteral("date"), scan.value(QStringLiteral("date"))},
                            {QStringLiteral("source"), QJsonObject{{QStringLiteral("label"), QStringLiteral("Medikationsplan")}}}};
    }
    QJsonObject o{{QStringLiteral("current"), current},
                  {QStringLiteral("not_mentioned"), QJsonArray{}},
                  {QStringLiteral("stopped"), QJsonArray{}},
                  {QStringLiteral("documents_pending"), 0},
                  {QStringLiteral("budget_reserve"), false},
                  {QStringLiteral("ai_used"), true}};
    // Left out, not sent as null, when the patient has no plan.
    if (!basis.isEmpty())
        o.insert(QStringLiteral("basis"), basis);
    return o;
}

// The active substances of a plan text: every <W w="..." s="..."/>.
QJsonArray planMedications(const QString &raw)
{
    // The word boundary after W keeps elements with a longer name out, so "<Wx ...>" does not
    // match. The group takes what stands up to the closing bracket, which includes the slash of a
    // self-closing element.
    static const QRegularExpression w(QStringLiteral("<W\\b([^>]*)>"));
    // The boundary in front makes the attribute name exactly one letter: in xs="1" the s is
    // preceded by a letter and is not taken. Values have to stand in double quotes.
    static const QRegularExpression attr(QStringLiteral("\\b([ws])=\"([^\"]*)\""));
    QJsonArray out;
    for (auto it = w.globalMatch(raw); it.hasNext();) {
        // <W w="Ramipril" s="5 mg"/> gives the name "Ramipril" and the strength "5 mg"; other
        // attributes are ignored, and their order does not matter.
        QJsonObject m;
        for (auto a = attr.globalMatch(it.next().captured(1)); a.hasNext();) {
            const auto am = a.next();
            m.insert(am.captured(1) == QLatin1String("w") ? QStringLiteral("name") : QStringLiteral("strength"),
                     am.captured(2));
        }
        // Without a name there is nothing to show, so the element is dropped. A missing strength
        // is no reason to drop it; the field is then simply absent.
        if (m.contains(QStringLiteral("name")))
            out.append(m);
    }
    return out;
}

} // namespace

void addOverviewRoutes(FakeServer &server, std::shared_ptr<DemoState> state)
{
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), DEL = QStringLiteral("DELETE");
    server.onRegex(GET, QStringLiteral("patients/([0-9]+)/problems"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              if (!state->patientByNum.contains(req.captures.value(0)))
                  return Reply::error(404, QStringLiteral("Patient not found"));
              return Reply::json(problemsOf(*state, req.captures.value(0)));
          })
        .requireAuth();
    server.onRegex(GET, QStringLiteral("patients/([0-9]+)/medications"), [state](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              if (!state->patientByNum.contains(req.captures.value(0)))
                  return Reply::error(404, QStringLiteral("Patient not found"));
              return Reply::json(medicationsOf(*state, req.captures.value(0)));
          })
        .requireAuth();
    // The demo keywords at once: the batch has ended when the progress is asked.
    server.on(POST, QStringLiteral("ai/batch/start"), [state](const RecordedRequest &req) {
              // The number comes as a form field, not as JSON. A missing or empty one means the
              // whole archive. Should the field come twice, the last one counts.
              QString patnum;
              for (const auto &field : req.form)
                  if (field.first == QLatin1String("patnum"))
                      patnum = field.second;
              QMutexLocker lock(&state->mutex);
              if (patnum.isEmpty()) {
                  // The archive run: every document once more, done by the first poll.
                  const int count = int(state->documentByFile.size());
                  // `current` equals `total` and `running` is false at once, so a client that
                  // polls sees a finished run. The null number also makes problemsOf treat no
                  // single patient as keyworded any more.
                  state->batch = QJsonObject{{QStringLiteral("running"), false},
                                             {QStringLiteral("patnum"), QJsonValue()},
                                             {QStringLiteral("current"), count},
                                             {QStringLiteral("total"), count},
                                             {QStringLiteral("errors"), 0},
                                             {QStringLiteral("no_text"), 0}};
                  return Reply::json(QJsonObject{{QStringLiteral("file_count"), count}});
              }
              if (!state->patientByNum.contains(patnum))
                  return Reply::error(422, QStringLiteral("Unbekannter Patient"));
              // Has to be read before the new batch replaces the old one, because problemsOf looks
              // at the batch. Starting again for the same patient right away therefore counts 0
              // documents.
              const int count = problemsOf(*state, patnum).value(QStringLiteral("documents_unanalyzed")).toInt();
              state->batch = QJsonObject{{QStringLiteral("running"), false},
                                         {QStringLiteral("patnum"), patnum.toLongLong()},
                                         {QStringLiteral("current"), count},
                                         {QStringLiteral("total"), count}};
              return Reply::json(QJsonObject{{QStringLiteral("file_count"), count}});
          })
        .requireAuth();
    server.on(GET, QStringLiteral("ai/batch/progress"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->batch);
          })
        .requireAuth();
    server.on(POST, QStringLiteral("ai/batch/stop"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              // There is nothing to stop, as a batch is finished when it starts; this answers the
              // client in the usual form. The other fields of the last batch stay readable.
              state->batch.insert(QStringLiteral("running"), false);
              return Reply::json(QJsonObject{{QStringLiteral("stopped"), true}});
          })
        .requireAuth();
    // Statistics of the archive or of one patient, in the newer servers' form.
    server.on(GET, QStringLiteral("ai/batch/status"), [state](const RecordedRequest &req) {
              const QString patnum = req.queryValue(QStringLiteral("patnum"));
              QMutexLocker lock(&state->mutex);
              int total = 0;
              // The number may be stored as a number or as text; toVariant() makes text of both.
              // Without a patient in the query each document counts, those in the inbox too.
              for (const QJsonObject &d : std::as_const(state->documentByFile))
                  if (patnum.isEmpty() || d.value(QStringLiteral("patnum")).toVariant().toString() == patnum)
                      ++total;
              // Fixed figures, not read from the documents: two open ones for the archive, none
              // for a single patient. The fields below follow from it, for example the cost of
              // 0.04 × 2 = 0.08.
              const int pending = patnum.isEmpty() ? 2 : 0;
              QJsonObject stats{{QStringLiteral("total"), total},
                                {QStringLiteral("analyzed"), total - pending},
                                {QStringLiteral("pending"), pending},
                                {QStringLiteral("no_text"), 0},
                                {QStringLiteral("missing_summary"), pending},
                                {QStringLiteral("missing_doc_type"), 0},
                                {QStringLiteral("missing_diagnose"), pending},
                                {QStringLiteral("missing_icd"), pending},
                                {QStringLiteral("with_manual"), 1},
                                {QStringLiteral("estimate"), QJsonObject{{QStringLiteral("documents"), pending},
                                                                         {QStringLiteral("cost"), 0.04 * pending},
                                                                         {QStringLiteral("unit"), QStringLiteral("€")},
                                                                         {QStringLiteral("remaining"), 18.5},
                                                                         {QStringLiteral("enough"), true}}},
                                {QStringLiteral("catchup"), QJsonObject{{QStringLiteral("enabled"), true},
                                                                        {QStringLiteral("pending"), 0}}}};
              // 0 years means no limit, and the four fields about it are then left out. With 2
              // years the cutoff on 2025-01-20 is 2023-01-20.
              if (state->aiAutoYears > 0) {
                  stats.insert(QStringLiteral("years_limit"), state->aiAutoYears);
                  stats.insert(QStringLiteral("cutoff"), QDate::currentDate().addYears(-state->aiAutoYears).toString(Qt::ISODate));
                  stats.insert(QStringLiteral("pending_recent"), pending);
                  stats.insert(QStringLiteral("pending_older"), 0);
              }
              if (!patnum.isEmpty())
                  stats.insert(QStringLiteral("patnum"), patnum.toLongLong());
              return Reply::json(stats);
          })
        .requireAuth();
    // The settings page "KI": how far back the server keywords on its own.
    server.on(GET, QStringLiteral("ai/settings"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              // Each choice the page offers, with fixed figures for documents and cost; 0, the
              // choice without a limit, has the higher ones. The list is the same whatever is set
              // at the moment, which stands in auto_years.
              QJsonArray options;
              for (int years : {1, 2, 3, 5, 10, 0})
                  options.append(QJsonObject{{QStringLiteral("years"), years},
                                             {QStringLiteral("documents"), years == 0 ? 3 : 1},
                                             {QStringLiteral("estimate"), QJsonObject{{QStringLiteral("cost"), years == 0 ? 0.12 : 0.04},
                                                                                      {QStringLiteral("unit"), QStringLiteral("€")}}}});
              QJsonObject s{{QStringLiteral("auto_years"), state->aiAutoYears},
                            {QStringLiteral("options"), options},
                            {QStringLiteral("budget"), QJsonObject{{QStringLiteral("remaining"), 18.5}}}};
              if (state->aiAutoYears > 0)
                  s.insert(QStringLiteral("cutoff"), QDate::currentDate().addYears(-state->aiAutoYears).toString(Qt::ISODate));
              return Reply::json(s);
          })
        .requireAuth();
    server.on(QStringLiteral("PUT"), QStringLiteral("ai/settings"), [state](const RecordedRequest &req) {
              const QJsonValue years = req.json.object().value(QStringLiteral("auto_years"));
              // Numbers from 0, for no limit, to 50. Text such as "5" is refused, as is a missing
              // field. The value shows up in the status route at once.
              if (!years.isDouble() || years.toInt() < 0 || years.toInt() > 50)
                  return Reply::error(422, QStringLiteral("Ungültige Jahresangabe"));
              QMutexLocker lock(&state->mutex);
              state->aiAutoYears = years.toInt();
              return Reply::json(QJsonObject{{QStringLiteral("auto_years"), state->aiAutoYears}});
          })
        .requireAuth();
    server.onRegex(POST, QStringLiteral("patients/([0-9]+)/medications/bmp"), [state](const RecordedRequest &req) {
              const QString patnum = req.captures.value(0);
              const QJsonObject body = req.json.object();
              const QString raw = body.value(QStringLiteral("raw")).toString();
              // The marker that tells a medication plan from other scanned text. It is tested
              // before the patient is looked up, so a wrong scan gives 422 even for an unknown
              // number.
              if (!req.jsonValid || !raw.contains(QStringLiteral("<MP")))
                  return Reply::error(422, QStringLiteral("Kein Medikationsplan erkannt."));
              QMutexLocker lock(&state->mutex);
              if (!state->patientByNum.contains(patnum))
                  return Reply::error(404, QStringLiteral("Patient not found"));
              QJsonArray scans = state->scansOfPatient.value(patnum);
              // The same text read twice is a duplicate, unless the earlier plan was taken back;
              // then it can be imported again and gets a new scan id.
              bool duplicate = false;
              for (const QJsonValue &v : scans)
                  duplicate = duplicate || (v.toObject().value(QStringLiteral("raw")).toString() == raw
                                            && !v.toObject().value(QStringLiteral("removed")).toBool());
              QJsonObject scan;
              if (!duplicate) {
                  // The raw text is stored along with the medications, as the next import is
                  // compared with it.
                  scan = QJsonObject{{QStringLiteral("scan_id"), state->nextScanId++},
                                     {QStringLiteral("date"), QDate::currentDate().toString(Qt::ISODate)},
                                     {QStringLiteral("raw"), raw},
                                     {QStringLiteral("medications"), planMedications(raw)}};
                  scans.append(scan);
                  state->scansOfPatient.insert(patnum, scans);
              }
              // For a duplicate `scan` is an empty object, and its undefined id leaves the key out
              // of the answer. The client goes by `duplicate`; the medications are sent in both
              // cases.
              return Reply::json(QJsonObject{{QStringLiteral("scan"), scan.value(QStringLiteral("scan_id"))},
                                             {QStringLiteral("duplicate"), duplicate},
                                             {QStringLiteral("medications"), medicationsOf(*state, patnum)}});
          })
        .requireAuth();
    server.onRegex(DEL, QStringLiteral("patients/([0-9]+)/medications/bmp/([0-9]+)"), [state](const RecordedRequest &req) {
              const QString patnum = req.captures.value(0);
              QMutexLocker lock(&state->mutex);
              QJsonArray scans = state->scansOfPatient.value(patnum);
              for (int i = 0; i < scans.size(); ++i) {
                  QJsonObject scan = scans.at(i).toObject();
                  if (scan.value(QStringLiteral("scan_id")).toVariant().toString() != req.captures.value(1))
                      continue;
                  // Marks the plan and keeps it in the array. A second DELETE of the same plan
                  // finds it again and succeeds as well; the medication overview and the check for
                  // duplicates pass over it.
                  scan.insert(QStringLiteral("removed"), true);
                  // QJsonArray hands out copies, so the changed plan has to go back into the array
                  // and the array back into the hash, or the mark would be lost.
                  scans.replace(i, scan);
                  state->scansOfPatient.insert(patnum, scans);
                  return Reply::json(QJsonObject{{QStringLiteral("removed"), true},
                                                 {QStringLiteral("overview"), medicationsOf(*state, patnum)}});
              }
              return Reply::error(404, QStringLiteral("Scan not found"));
          })
        .requireAuth();
}

// patient timeline built from the documents, entries and notes.
void addRecordRoutes(FakeServer &server, std::shared_ptr<DemoState> state)
{
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PUT = QStringLiteral("PUT"),
                  DEL = QStringLiteral("DELETE");
    const auto user_id_of = [&server, state](const RecordedRequest &req) {
        // Takes no lock, as the route that calls it holds the mutex already. Gives 0 for a name
        // that is not in the user list, which no seeded user has as an id.
        const QString name = server.authorizedUser(req);
        for (const QJsonValue &u : std::as_const(state->users))
            if (u.toObject().value(QStringLiteral("username")).toString() == name)
                return u.toObject().value(QStringLiteral("id")).toInt();
        return 0;
    };
    // Keeps the order of the list, which is the order in which entries were added. The number is
    // compared as text, so it does not matter how a client sent it.
    const auto of_patient = [](const QJsonArray &list, const QString &patnum) {
        QJsonArray out;
        for (const QJsonValue &v : list)
            if (patnumText(v.toObject().value(QStringLiteral("patient_number"))) == patnum)
                out.append(v);
        return out;
    };
    // Gives the index, or -1 if there is none. The index is good only while the lock is held,
    // since another request may remove an entry before it.
    const auto find = [](QJsonArray &list, int id) -> qsizetype {
        for (qsizetype i = 0; i < list.size(); ++i)
            if (list.at(i).toObject().value(QStringLiteral("id")).toInt() == id)
                return i;
        return -1;
    };
    const auto is_text = [](const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).isString(); };

    server.onRegex(GET, QStringLiteral("userid/([0-9]+)"), [state](const RecordedRequest &req) {
              for (const QJsonValue &u : std::as_const(state->users))
                  if (QString::number(u.toObject().value(QStringLiteral("id")).toInt()) == req.captures.value(0))
                      return Reply::json(u);
              return Reply::error(404, QStringLiteral("User not found"));
          })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("patients/([^/]+)/records"), [state, of_patient](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              QJsonArray list = of_patient(state->records, req.captures.value(0));
              QList<QJsonValue> sorted(list.begin(), list.end());
              // Newest day first. The sort is stable, so entries of the same day keep the order in
              // which they were made; entry_date holds a day without a time, so such ties are
              // common.
              std::stable_sort(sorted.begin(), sorted.end(), [](const QJsonValue &a, const QJsonValue &b) {
                  return a[QStringLiteral("entry_date")].toString() > b[QStringLiteral("entry_date")].toString();
              });
              QJsonArray out;
              for (const QJsonValue &v : sorted)
                  out.append(v);
              return Reply::json(out);
          })
        .requireAuth();
    server.on(POST, QStringLiteral("patients/records"), [state, user_id_of, is_text](const RecordedRequest &req) {
              const QJsonObject body = req.jsonObject();
              // Patient number, content and category have to be strings, and the date a valid ISO
              // day. It is not checked whether a patient with that number exists. Other fields in
              // the body are stored with the entry.
              if (!req.jsonValid || !is_text(body, "patient_number") || !is_text(body, "content")
                  || !is_text(body, "category")
                  || !QDate::fromString(body.value(QStringLiteral("entry_date")).toString(), Qt::ISODate).isValid())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              QJsonObject entry = body;
              // Set after the body was copied, so an id or author that a client sends along is
              // overwritten.
              entry.insert(QStringLiteral("id"), state->nextRecordId++);
              entry.insert(QStringLiteral("created_by"), user_id_of(req));
              state->records.append(entry);
              return Reply::json(entry, 201);
          })
        .requireAuth();
    server.onRegex(PUT, QStringLiteral("patients/records/([0-9]+)"), [state, find, is_text](const RecordedRequest &req) {
              const QJsonObject body = req.jsonObject();
              if (!req.jsonValid || !is_text(body, "content") || !is_text(body, "category")
                  || !QDate::fromString(body.value(QStringLiteral("entry_date")).toString(), Qt::ISODate).isValid())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              const qsizetype i = find(state->records, req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Record not found"));
              QJsonObject entry = state->records.at(i).toObject();
              // Only these three fields are taken from the body. Patient, author and id stay as
              // they were, so an entry cannot be moved to another patient this way.
              for (const char *key : {"entry_date", "content", "category"})
                  entry.insert(QLatin1String(key), body.value(QLatin1String(key)));
              state->records.replace(i, entry);
              return Reply::json(entry);
          })
        .requireAuth();
    server.onRegex(DEL, QStringLiteral("patients/records/([0-9]+)"), [state, find](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              const qsizetype i = find(state->records, req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Record not found"));
              state->records.removeAt(i);
              return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}});
          })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("patients/([^/]+)/notes/all"), [state, of_patient](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(of_patient(state->notes, req.captures.value(0)));
          })
        .requireAuth();
    const auto valid_note = [is_text](const RecordedRequest &req) {
        const QJsonObject body = req.jsonObject();
        const QJsonValue title = body.value(QStringLiteral("title"));
        // The title may be null but has to be there: a missing key is undefined, which is neither
        // null nor a string. is_pinned has to be a real boolean, and content of nothing but blanks
        // is refused. PUT asks the same, so a change needs the full set of fields.
        return req.jsonValid && is_text(body, "patient_number") && is_text(body, "category")
               && is_text(body, "priority") && body.value(QStringLiteral("is_pinned")).isBool()
               && (title.isNull() || title.isString())
               && !body.value(QStringLiteral("content")).toString().trimmed().isEmpty();
    };
    server.on(POST, QStringLiteral("patients/notes"), [state, valid_note](const RecordedRequest &req) {
              if (!valid_note(req))
                  return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              QJsonObject note = req.jsonObject();
              note.insert(QStringLiteral("id"), state->nextNoteId++);
              // UTC with a Z at the end, as in the seeded notes, so old and new ones sort together
              // in the timeline. The clock's local time is used for documents instead.
              note.insert(QStringLiteral("created_at"),
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")));
              state->notes.append(note);
              return Reply::json(note, 201);
          })
        .requireAuth();
    server.onRegex(PUT, QStringLiteral("patients/notes/([0-9]+)"), [state, find, valid_note](const RecordedRequest &req) {
              if (!valid_note(req))
                  return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              const qsizetype i = find(state->notes, req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Note not found"));
              QJsonObject note = state->notes.at(i).toObject();
              const QJsonObject body = req.jsonObject();
              // `id` and `created_at` are passed over, so a client can send the whole note back
              // after an edit. The other fields are taken as they come, the patient number
              // included.
              for (auto it = body.begin(); it != body.end(); ++it)
                  if (it.key() != QLatin1String("id") && it.key() != QLatin1String("created_at"))
                      note.insert(it.key(), it.value());
              state->notes.replace(i, note);
              return Reply::json(note);
          })
        .requireAuth();
    server.onRegex(DEL, QStringLiteral("patients/notes/([0-9]+)"), [state, find](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              const qsizetype i = find(state->notes, req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Note not found"));
              state->notes.removeAt(i);
              return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}});
          })
        .requireAuth();

    // Newest first; `kinds` is a comma-separated list (the comma may come
    // encoded), `limit` caps the items, `total` counts them all.
    server.onRegex(GET, QStringLiteral("patients/([0-9]+)/timeline"), [state, of_patient](const RecordedRequest &req) {
              const QString patnum = req.captures.value(0);
              QStringList kinds;
              for (const QString &k : req.queryValue(QStringLiteral("kinds")).split(QLatin1Char(','), Qt::SkipEmptyParts))
                  kinds << k.trimmed();
              // No kinds in the query means all three. Names other than document, record and note
              // match nothing and do no harm to the rest of the list.
              const auto wanted = [&kinds](const char *kind) { return kinds.isEmpty() || kinds.contains(QLatin1String(kind)); };
              QList<QJsonObject> items;
              QMutexLocker lock(&state->mutex);
              if (wanted("document")) {
                  for (const QJsonObject &d : std::as_const(state->documentByFile)) {
                      if (!DemoState::assigned(d) || patnumText(d.value(QStringLiteral("patnum"))) != patnum)
                          continue;
                      // A document without its own date is placed by its upload time, so it
                      // appears near the top instead of sinking to the end as an empty text would.
                      const QString date = d.value(QStringLiteral("date")).toString();
                      items.append(QJsonObject{
                          {QStringLiteral("kind"), QStringLiteral("document")},
                          {QStringLiteral("date"), date.isEmpty() ? d.value(QStringLiteral("created")).toString() : date},
                          {QStringLiteral("title"), d.value(QStringLiteral("doc_type")).toString() + QStringLiteral(" – ")
                                                        + d.value(QStringLiteral("client")).toString()},
                          {QStringLiteral("detail"), d.value(QStringLiteral("desc"))},
                          {QStringLiteral("ref"), QJsonObject{{QStringLiteral("file"), d.value(QStringLiteral("file"))}}}});
                  }
              }
              if (wanted("record")) {
                  for (const QJsonValue &v : of_patient(state->records, patnum)) {
                      const QJsonObject e = v.toObject();
                      items.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("record")},
                                               {QStringLiteral("date"), e.value(QStringLiteral("entry_date"))},
                                               {QStringLiteral("title"), e.value(QStringLiteral("category"))},
                                               {QStringLiteral("detail"), e.value(QStringLiteral("content"))},
                                               {QStringLiteral("ref"), QJsonObject{{QStringLiteral("id"), e.value(QStringLiteral("id"))}}}});
                  }
              }
              if (wanted("note")) {
                  for (const QJsonValue &v : of_patient(state->notes, patnum)) {
                      // A note may have no title; the line then reads "Notiz", so that the entry
                      // in the timeline is not blank.
                      const QJsonObject n = v.toObject();
                      const QString title = n.value(QStringLiteral("title")).toString();
                      items.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("note")},
                                               {QStringLiteral("date"), n.value(QStringLiteral("created_at"))},
                                               {QStringLiteral("title"), title.isEmpty() ? QStringLiteral("Notiz") : title},
                                               {QStringLiteral("detail"), n.value(QStringLiteral("content"))},
                                               {QStringLiteral("ref"), QJsonObject{{QStringLiteral("id"), n.value(QStringLiteral("id"))}}}});
                  }
              }
              // Days and timestamps are compared as text. Of two equal days the longer text is the
              // greater one: "2025-01-20T08:05:00Z" stands before "2025-01-20" in this
              // newest-first order. Equal texts keep the order in which they were gathered,
              // documents before records before notes.
              std::stable_sort(items.begin(), items.end(), [](const QJsonObject &a, const QJsonObject &b) {
                  return a.value(QStringLiteral("date")).toString() > b.value(QStringLiteral("date")).toString();
              });
              // Between 1 and 500, so "limit=0" still gives one entry. The cut comes after the
              // sort, which makes it the newest ones that remain, and `total` tells the client
              // that there are more.
              const int limit = qMax(1, qMin(queryInt(req, QStringLiteral("limit"), 500), 500));
              QJsonArray out;
              for (const QJsonObject &i : std::as_const(items))
                  if (out.size() < limit)
                      out.append(i);
              return Reply::json(QJsonObject{{QStringLiteral("items"), out}, {QStringLiteral("total"), items.size()}});
          })
        .requireAuth();
}


// Reminders and the patients' consent. Firing writes to a consenting patient
// who can be reached, else makes a task.
void addReminderRoutes(FakeServer &server, std::shared_ptr<DemoState> state)
{
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PATCH = QStringLiteral("PATCH"),
                  PUT = QStringLiteral("PUT"), DEL = QStringLiteral("DELETE");
    // Accepts a day or a timestamp by looking at the first ten characters. Other text, null and a
    // missing value give an invalid date, which the callers test for or print as an empty text.
    const auto date_of = [](const QJsonValue &v) {
        return QDate::fromString(v.toString().left(10), QStringLiteral("yyyy-MM-dd"));
    };
    // Under the lock.
    const auto consent_of = [state](const QString &patnum) {
        const QJsonObject p = state->patientByNum.value(patnum);
        const QJsonObject c = state->consentOf.value(patnum);
        const bool consent = c.value(QStringLiteral("consent")).toBool();
        const bool mobile = !p.value(QStringLiteral("mobil")).toString().trimmed().isEmpty();
        const bool mail = !p.value(QStringLiteral("mail")).toString().trimmed().isEmpty();
        // Consent comes first: without it the way is a task, whatever addresses are known. With it
        // a mobile number goes before a mail address, and a patient with neither gets a task
        // again. A patient without a consent record counts as not consenting.
        const QString way = !consent ? QStringLiteral("aufgabe") : mobile ? QStringLiteral("sms")
                            : mail   ? QStringLiteral("mail")
                                     : QStringLiteral("aufgabe");
        return QJsonObject{{QStringLiteral("consent"), consent},
                           {QStringLiteral("consent_date"), c.value(QStringLiteral("consent_date"))},
                           {QStringLiteral("has_mobile"), mobile},
                           {QStringLiteral("sms_ready"), true},
                           {QStringLiteral("has_mail"), mail},
                           {QStringLiteral("expected_way"), way}};
    };
    // Locks nothing, like consent_of above and take below; the routes that call them hold the
    // mutex.
    const auto find = [state](int id) -> qsizetype {
        for (qsizetype i = 0; i < state->reminders.size(); ++i)
            if (state->reminders.at(i).toObject().value(QStringLiteral("id")).toInt() == id)
                return i;
        return -1;
    };
    // Takes the fields a client may set; false when one is wrong.
    const auto take = [state, date_of](QJsonObject &r, const QJsonObject &body) {
        static const QStringList targets{QStringLiteral("patient"), QStringLiteral("arzt"), QStringLiteral("praxis")};
        static const QStringList channels{QStringLiteral("auto"), QStringLiteral("sms"), QStringLiteral("mail")};
        static const QStringList statuses{QStringLiteral("offen"), QStringLiteral("erledigt"), QStringLiteral("abgebrochen")};
        // One wrong value or unknown key refuses the whole body. The fields before it are in `r`
        // by then, which does no harm because the callers pass a copy and store it only after
        // true. The order of the keys in the body plays no part.
        for (auto it = body.begin(); it != body.end(); ++it) {
            const QString k = it.key();
            const QJsonValue v = it.value();
            if (k == QLatin1String("title") && !v.toString().trimmed().isEmpty())
                r.insert(k, v.toString().trimmed());
            else if (k == QLatin1String("due_date") && date_of(v).isValid())
                r.insert(k, v);
            else if (k == QLatin1String("target") && targets.contains(v.toString()))
                r.insert(k, v);
            else if (k == QLatin1String("channel") && channels.contains(v.toString()))
                r.insert(k, v);
            else if (k == QLatin1String("status") && statuses.contains(v.toString()))
                r.insert(k, v);
            else if (k == QLatin1String("lead_days") && v.isDouble() && v.toInt() >= 0 && v.toInt() <= 365)
                r.insert(k, v.toInt());
            else if (k == QLatin1String("repeat_months") && (v.isNull() || v.isDouble()))
                r.insert(k, v);
            else if ((k == QLatin1String("note") || k == QLatin1String("patient_message")) && (v.isNull() || v.isString()))
                r.insert(k, v);
            else if (k == QLatin1String("target_user_id") && (v.isNull() || v.isDouble()))
                r.insert(k, v);
            else
                return false;
        }
        // Looked up again at each change, because the body may have set another user or cleared
        // the id. An id that belongs to nobody, or none at all, makes the name empty.
        QString doctor;
        for (const QJsonValue &u : std::as_const(state->users))
            if (u.toObject().value(QStringLiteral("id")) == r.value(QStringLiteral("target_user_id")))
                doctor = (u.toObject().value(QStringLiteral("prename")).toString() + QLatin1Char(' ')
                          + u.toObject().value(QStringLiteral("name")).toString())
                             .trimmed();
        r.insert(QStringLiteral("target_user_name"), doctor);
        // Worked out after the loop, when due date and lead time both have their new values. Due
        // on 2025-03-10 with 14 days gives 2025-02-24. A client cannot set the trigger date
        // itself, as take does not know that key.
        const QDate due = date_of(r.value(QStringLiteral("due_date")));
        r.insert(QStringLiteral("trigger_date"),
                 due.addDays(-r.value(QStringLiteral("lead_days")).toInt()).toString(QStringLiteral("yyyy-MM-dd")));
        return true;
    };

    server.onRegex(GET, QStringLiteral("patients/([0-9]+)/reminders"), [state](const RecordedRequest &req) {
              const QString patnum = req.captures.value(0);
              // Finished reminders are part of the list unless the client says "false"; a missing
              // parameter includes them.
              const bool done = req.queryValue(QStringLiteral("include_done")) != QLatin1String("false");
              QMutexLocker lock(&state->mutex);
              if (!state->patientByNum.contains(patnum))
                  return Reply::error(404, QStringLiteral("Patient not found"));
              QJsonArray out;
              for (const QJsonValue &v : std::as_const(state->reminders)) {
                  const QJsonObject r = v.toObject();
                  const QString s = r.value(QStringLiteral("status")).toString();
                  // Without the finished ones three states are left: open, failed and turned into
                  // a task. "gesendet", "erledigt" and "abgebrochen" drop out.
                  if (patnumText(r.value(QStringLiteral("patnum"))) == patnum
                      && (done || s == QLatin1String("offen") || s == QLatin1String("fehler") || s == QLatin1String("aufgabe")))
                      out.append(r);
              }
              return Reply::json(out);
          })
        .requireAuth();
    server.onRegex(POST, QStringLiteral("patients/([0-9]+)/reminders"), [state, take](const RecordedRequest &req) {
              const QString patnum = req.captures.value(0);
              QMutexLocker lock(&state->mutex);
              if (!state->patientByNum.contains(patnum))
                  return Reply::error(404, QStringLiteral("Patient not found"));
              const QJsonObject p = state->patientByNum.value(patnum);
              // The defaults go in first, so that take can put the values of the body over them.
              QJsonObject r{{QStringLiteral("status"), QStringLiteral("offen")},
                            {QStringLiteral("target"), QStringLiteral("patient")},
                            {QStringLiteral("channel"), QStringLiteral("auto")},
                            {QStringLiteral("lead_days"), 0},
                            {QStringLiteral("repeat_months"), QJsonValue()}};
              const QJsonObject body = req.jsonObject();
              // A new reminder is open, so a status in the body is refused although take would
              // accept it. Title and due date are asked for after take, which inserts them only
              // when they are valid; the order of the conditions matters here.
              if (!req.jsonValid || body.contains(QStringLiteral("status")) || !take(r, body)
                  || !r.contains(QStringLiteral("title")) || !r.contains(QStringLiteral("due_date")))
                  return Reply::error(422, QStringLiteral("Invalid reminder"));
              // The counter is raised only after the checks, so a refused reminder uses up no
              // number. These fields are set by the server and would be refused by take if a
              // client sent them.
              r.insert(QStringLiteral("id"), state->nextReminderId++);
              r.insert(QStringLiteral("patnum"), patnum.toInt());
              r.insert(QStringLiteral("patient_label"), p.value(QStringLiteral("name")).toString() + QStringLiteral(", ")
                                                            + p.value(QStringLiteral("prename")).toString());
              r.insert(QStringLiteral("created_by_name"),
                       FakeServer::tokenClaims(req.bearerToken()).value(QStringLiteral("sub")).toString());
              state->reminders.append(r);
              return Reply::json(r, 201);
          })
        .requireAuth();
    server.onRegex(PATCH, QStringLiteral("reminders/([0-9]+)"), [state, find, take](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              const qsizetype i = find(req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Reminder not found"));
              QJsonObject r = state->reminders.at(i).toObject();
              // Works on the copy `r`; a refused change leaves the stored reminder as it was.
              if (!req.jsonValid || !take(r, req.jsonObject()))
                  return Reply::error(422, QStringLiteral("Invalid reminder"));
              state->reminders.replace(i, r);
              return Reply::json(r);
          })
        .requireAuth();
    server.onRegex(DEL, QStringLiteral("reminders/([0-9]+)"), [state, find](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              const qsizetype i = find(req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Reminder not found"));
              state->reminders.removeAt(i);
              return Reply::empty(204);
          })
        .requireAuth();
    server.onRegex(POST, QStringLiteral("reminders/([0-9]+)/fire"), [state, find, consent_of](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              const qsizetype i = find(req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Reminder not found"));
              QJsonObject r = state->reminders.at(i).toObject();
              const QString s = r.value(QStringLiteral("status")).toString();
              // Firing leaves the status at "gesendet" or "aufgabe", so a second request for the
              // same reminder ends here with a 409 and nothing is sent twice. To fire it once
              // more, a client first sets the status back to "offen".
              if (s != QLatin1String("offen") && s != QLatin1String("fehler"))
                  return Reply::error(409, QStringLiteral("Reminder cannot be fired"));
              // The fallback, which stays for reminders to the doctor or the practice and for
              // patients who gave no consent or cannot be reached.
              QString used = QStringLiteral("aufgabe");
              if (r.value(QStringLiteral("target")).toString() == QLatin1String("patient")) {
                  const QString way = consent_of(patnumText(r.value(QStringLiteral("patnum"))))
                                          .value(QStringLiteral("expected_way"))
                                          .toString();
                  const QString channel = r.value(QStringLiteral("channel")).toString();
                  // Once the patient can be reached, a channel set on the reminder goes before the
                  // proposed way; with "auto" the way from consent_of is used, say "sms" for a
                  // patient with a mobile number. No message leaves the demo here: the outcome is
                  // written into the reminder and nothing more.
                  if (way == QLatin1String("sms") || way == QLatin1String("mail"))
                      used = channel == QLatin1String("auto") ? way : channel;
              }
              r.insert(QStringLiteral("status"), used == QLatin1String("aufgabe") ? QStringLiteral("aufgabe")
                                                                                   : QStringLiteral("gesendet"));
              r.insert(QStringLiteral("channel_used"), used);
              r.insert(QStringLiteral("fired_at"),
                       QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")));
              state->reminders.replace(i, r);
              return Reply::json(QJsonObject{{QStringLiteral("channel_used"), used}, {QStringLiteral("reminder"), r}});
          })
        .requireAuth();
    server.on(GET, QStringLiteral("reminders"), [state](const RecordedRequest &req) {
              // A comma-separated list of states; without it the state does not matter.
              const QStringList wanted = req.queryValue(QStringLiteral("status")).split(QLatin1Char(','), Qt::SkipEmptyParts);
              const QString due_to = req.queryValue(QStringLiteral("due_to"));
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              for (const QJsonValue &v : std::as_const(state->reminders)) {
                  const QJsonObject r = v.toObject();
                  // The due date is compared as ISO text, and the day itself is included: due_to
                  // 2025-02-05 finds a reminder due on 2025-02-05. Without due_to the date does
                  // not matter.
                  if ((wanted.isEmpty() || wanted.contains(r.value(QStringLiteral("status")).toString()))
                      && (due_to.isEmpty() || r.value(QStringLiteral("due_date")).toString() <= due_to))
                      out.append(r);
              }
              return Reply::json(out);
          })
        .requireAuth();
    server.onRegex(GET, QStringLiteral("patients/([0-9]+)/reminder-consent"), [state, consent_of](const RecordedRequest &req) {
              QMutexLocker lock(&state->mutex);
              if (!state->patientByNum.contains(req.captures.value(0)))
                  return Reply::error(404, QStringLiteral("Patient not found"));
              return Reply::json(consent_of(req.captures.value(0)));
          })
        .requireAuth();
    server.onRegex(PUT, QStringLiteral("patients/([0-9]+)/reminder-consent"), [state, consent_of](const RecordedRequest &req) {
              const QString patnum = req.captures.value(0);
              const QJsonValue consent = req.jsonObject().value(QStringLiteral("consent"));
              // Has to be a real boolean. A missing value is refused and not read as a withdrawal.
              if (!req.jsonValid || !consent.isBool())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              if (!state->patientByNum.contains(patnum))
                  return Reply::error(404, QStringLiteral("Patient not found"));
              // Giving consent dates it today, also when it was given before; taking it back
              // clears the date. The answer is worked out anew, so the client sees at once which
              // way a reminder would now go.
              state->consentOf.insert(
                  patnum, QJsonObject{{QStringLiteral("consent"), consent},
                                      {QStringLiteral("consent_date"),
                                       consent.toBool() ? QJsonValue(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")))
                                                        : QJsonValue()}});
              return Reply::json(consent_of(patnum));
          })
        .requireAuth();
    server.on(GET, QStringLiteral("settings/patient-reminders"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->reminderSettings);
          })
        .requireAuth();
    server.on(PUT, QStringLiteral("settings/patient-reminders"), [state](const RecordedRequest &req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              // Replaced as a whole, not merged: a setting that is missing from the body is gone
              // afterwards.
              state->reminderSettings = req.jsonObject();
              return Reply::json(state->reminderSettings);
          })
        .requireAuth();
}

} // namespace

QString defaultDemoPassword()
{
    return QStringLiteral("demo");
}

// Used when no folder is given in the options. The folder is made by seedDemoServer and not here.
QString defaultDataDir()
{
    return QDir::homePath() + QStringLiteral("/quendal-demo");
}

// The seed as it was built in, not the running state: changes made through the routes do not show
// here, and the workstation paths still hold their placeholder.
QJsonObject demoSeed()
{
    return seed();
}

// Draws the pages from its arguments alone and takes no lock, so it can be called with the state's
// mutex held. It needs a QGuiApplication for the fonts, which seedDemoServer checks first. An
// empty patient is allowed and leaves blanks in the patient line.
QByteArray renderDocumentPdf(const QJsonObject &document, const QJsonObject &patient, const QJsonObject &practice)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // Writer and painter live in a block of their own, because the PDF is complete only once
        // both are destroyed, the painter first. Returned from inside the block, `bytes` would
        // lack the end of the file.
        QPdfWriter writer(&buffer);
        // At 150 dots per inch one unit is about 0.17 mm, so the 60 units of the letterhead are
        // about 10 mm. The heights below are chosen for this value; another resolution would shift
        // the layout. It is set before the painter starts, as is the page layout.
        writer.setResolution(150);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20),
                                         QPageLayout::Millimeter));
        writer.setTitle(document.value(QStringLiteral("doc_type")).toString() + QStringLiteral(" – ")
                        + fullName(patient));
        writer.setCreator(QStringLiteral("Kalvoria Demo"));

        QPainter painter(&writer);
        const QRect page = painter.viewport();
        // Two pages at least, so that turning pages can be tried with each document. A record
        // without the field, or with 1 as for a fax, gets two as well.
        const int pages = qMax(2, document.value(QStringLiteral("pages")).toInt(2));
        // "von" marks a received document, and its sender supplies the letterhead. For the other
        // values the practice is the author and its name is printed.
        const bool received = document.value(QStringLiteral("sender")).toString() == QLatin1String("von");
        const QString letterhead = received ? document.value(QStringLiteral("client")).toString()
                                            : practice.value(QStringLiteral("name")).toString();
        const QString diagnosis = document.value(QStringLiteral("diagnose")).toString();
        const QString summary = document.value(QStringLiteral("summary")).toString();

        for (int n = 1; n <= pages; ++n) {
            // The first page is there as soon as the painter is open; asking for a new one before
            // it would leave a blank page in front.
            if (n > 1)
                writer.newPage();
            int y = 0;
            painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 14, QFont::Bold));
            painter.drawText(QRect(0, y, page.width(), 60), Qt::AlignLeft | Qt::AlignVCenter, letterhead);
            y += 70;
            painter.setPen(QPen(Qt::darkGray, 3));
            painter.drawLine(0, y, page.width(), y);
            painter.setPen(QPen(Qt::black));
            y += 20;
            painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
            const QString patientLine = QStringLiteral("Patient: %1, geb. %2 (Pat.-Nr. %3)")
                                            .arg(fullName(patient),
                                                 germanDate(patient.value(QStringLiteral("birthday")).toString()),
                                                 patnumText(patient.value(QStringLiteral("patnum"))));
            painter.drawText(QRect(0, y, page.width(), 40), Qt::AlignLeft, patientLine);
            y += 40;
            painter.drawText(QRect(0, y, page.width(), 40), Qt::AlignLeft,
                             QStringLiteral("Datum: ") + germanDate(document.value(QStringLiteral("date")).toString()));
            // The head takes 200 units on each page: 70 for the letterhead, 20 below the line, 40
            // for the patient and 70 for the date. The first page goes on with type, diagnosis and
            // summary, later pages go straight to the text.
            y += 70;
            if (n == 1) {
                painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 18, QFont::Bold));
                painter.drawText(QRect(0, y, page.width(), 70), Qt::AlignLeft,
                                 document.value(QStringLiteral("doc_type")).toString());
                y += 90;
                painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
                if (!diagnosis.isEmpty()) {
                    painter.drawText(QRect(0, y, page.width(), 40), Qt::AlignLeft,
                                     QStringLiteral("Diagnose: ") + diagnosis);
                    y += 60;
                }
                // Receives the box that the wrapped summary really took. The next paragraph
                // follows 60 units below it, so a short summary does not leave the whole 400 units
                // empty.
                QRect used;
                painter.drawText(QRect(0, y, page.width(), 400), Qt::TextWordWrap, summary, &used);
                y += used.height() + 60;
            }
            painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
            const QString filler = QStringLiteral(
                "Dieses Dokument gehört zu den Demodaten und enthält keine echten Patientendaten. "
                "Der Text dient nur dazu, eine Seite mit Inhalt zu füllen, damit Ansicht, Druck und "
                "Blättern im Dokumentenbetrachter erprobt werden können.");
            // Stops 100 units above the lower edge; the page number below takes the last 50 of
            // them, so text and footer do not meet.
            painter.drawText(QRect(0, y, page.width(), page.height() - y - 100), Qt::TextWordWrap,
                             QStringLiteral("Befundtext, Abschnitt %1:\n\n%2").arg(n).arg(filler));
            // The file name is filled in last, so that a percent sign in it cannot be taken for a
            // place still to be filled.
            painter.drawText(QRect(0, page.height() - 50, page.width(), 50), Qt::AlignRight | Qt::AlignVCenter,
                             QStringLiteral("Seite %1 von %2 – %3")
                                 .arg(n)
                                 .arg(pages)
                                 .arg(document.value(QStringLiteral("file")).toString()));
        }
    }
    return bytes;
}

// The practice's own records across a restart: users, practice, patients
// and their records, documents (their bytes as files), reminders, tags and
// preferences, with the counters that number new ones.
void keepCoreState(const FakeServer &server, const std::shared_ptr<DemoState> &state)
{
    // Without a store the demo runs on the seed and forgets its changes at the end, so there is
    // nothing to register.
    const auto store = storeOf(server);
    if (!store)
        return;
    // Both functions are handed to the store. A shared pointer to the store inside them would keep
    // it alive through itself, so they hold a weak one and ask for it at each call.
    std::weak_ptr<DemoStore> weak = store;
    const auto save = [state, weak]() -> QJsonValue {
        const auto kept = weak.lock();
        QMutexLocker lock(&state->mutex);
        // The JSON holds no PDF bytes: putBlob takes them, and what it returns is written under
        // the file name for load to find them again. Should the store be gone already, the loop
        // ends at once and the object stays empty.
        QJsonObject files;
        for (auto it = state->pdfByFile.cbegin(); it != state->pdfByFile.cend() && kept; ++it)
            files.insert(it.key(), kept->putBlob(it.value()));
        QJsonObject tags;
        for (auto it = state->tagsOfItem.cbegin(); it != state->tagsOfItem.cend(); ++it) {
            QJsonArray ids;
            for (int id : it.value())
                ids.append(id);
            tags.insert(it.key(), ids);
        }
        QJsonObject scans;
        for (auto it = state->scansOfPatient.cbegin(); it != state->scansOfPatient.cend(); ++it)
            scans.insert(it.key(), it.value());
        // These names are the format on disk, and load below reads the same ones; a name changed
        // in one place loses that part of a kept state. patientByNum is missing on purpose, as it
        // follows from `patients`. A new field of DemoState that is to survive a restart needs a
        // line here and one in load.
        return QJsonObject{{"users", state->users},
                           {"practice", state->practice},
                           {"workstation", state->workstation},
                           {"patients", state->patients},
                           {"color_tags", state->colorTags},
                           {"tags_of_item", tags},
                           {"preferences", keep::of(state->preferencesOfUser)},
                           {"documents", keep::of(state->documentByFile)},
                           {"files", files},
                           {"records", state->records},
                           {"notes", state->notes},
                           {"reminders", state->reminders},
                           {"consent", keep::of(state->consentOf)},
                           {"reminder_settings", state->reminderSettings},
                           {"scans", scans},
                           {"batch", state->batch},
                           {"ai_auto_years", state->aiAutoYears},
                           {"keywords", state->keywords},
                           {"next", QJsonObject{{"id", state->nextId},
                                                {"record", state->nextRecordId},
                                                {"note", state->nextNoteId},
                                                {"reminder", state->nextReminderId},
                                                {"scan", state->nextScanId},
                                                {"keyword", state->nextKeywordId}}}};
    };
    const auto load = [state, weak](const QJsonValue &v) {
        const auto kept = weak.lock();
        // Puts the kept state over the seeded one, under one lock. Workstation, reminder settings,
        // counters and the year limit keep their seeded value when the kept state lacks them.
        // Lists and tables have no such fallback and become empty.
        const QJsonObject o = v.toObject();
        QMutexLocker lock(&state->mutex);
        state->users = o.value("users").toArray();
        state->practice = o.value("practice").toObject();
        if (o.value("workstation").isObject())
            state->workstation = o.value("workstation").toObject();
        state->patients = o.value("patients").toArray();
        state->patientByNum.clear();
        for (const QJsonValue &p : std::as_const(state->patients))
            state->patientByNum.insert(patnumText(p[QStringLiteral("patnum")]), p.toObject());
        state->colorTags = o.value("color_tags").toArray();
        // Cleared first, because the loop appends: without it the seeded ids would stand in front
        // of the kept ones.
        state->tagsOfItem.clear();
        const QJsonObject tags = o.value("tags_of_item").toObject();
        for (auto it = tags.begin(); it != tags.end(); ++it)
            for (const QJsonValue &id : it.value().toArray())
                state->tagsOfItem[it.key()].append(id.toInt());
        state->preferencesOfUser = keep::objects(o.value("preferences"));
        // A document whose bytes are gone keeps the seed's rendering, if any.
        const QHash<QString, QByteArray> seeded = state->pdfByFile;
        // The seed's PDFs had to be set aside before this, as both tables are replaced now. Seeded
        // documents that were deleted in an earlier run are not in the kept list and so do not
        // come back.
        state->documentByFile = keep::objects(o.value("documents"));
        state->pdfByFile.clear();
        const QJsonObject files = o.value("files").toObject();
        // Goes by the documents and not by the files, so bytes without a record are not loaded. A
        // document for which neither the store nor the seed has bytes stays in the lists; asking
        // for its file then gives a 404.
        for (auto it = state->documentByFile.cbegin(); it != state->documentByFile.cend(); ++it) {
            QByteArray bytes = kept ? kept->blob(files.value(it.key()).toString()) : QByteArray();
            if (bytes.isEmpty())
                bytes = seeded.value(it.key());
            if (!bytes.isEmpty())
                state->pdfByFile.insert(it.key(), bytes);
        }
        state->records = o.value("records").toArray();
        state->notes = o.value("notes").toArray();
        state->reminders = o.value("reminders").toArray();
        state->consentOf = keep::objects(o.value("consent"));
        state->reminderSettings = o.value("reminder_settings").toObject(state->reminderSettings);
        state->scansOfPatient.clear();
        const QJsonObject scans = o.value("scans").toObject();
        for (auto it = scans.begin(); it != scans.end(); ++it)
            state->scansOfPatient.insert(it.key(), it.value().toArray());
        state->batch = o.value("batch").toObject();
        state->aiAutoYears = o.value("ai_auto_years").toInt(state->aiAutoYears);
        state->keywords = o.value("keywords").toArray();
        const QJsonObject next = o.value("next").toObject();
        // The counters have to come back together with the records. Starting at 100 again would
        // give new entries ids that kept ones already have.
        state->nextId = next.value("id").toInt(state->nextId);
        state->nextRecordId = next.value("record").toInt(state->nextRecordId);
        state->nextNoteId = next.value("note").toInt(state->nextNoteId);
        state->nextReminderId = next.value("reminder").toInt(state->nextReminderId);
        state->nextScanId = next.value("scan").toInt(state->nextScanId);
        state->nextKeywordId = next.value("keyword").toInt(state->nextKeywordId);
    };
    store->keep(QStringLiteral("practice"), save, load);
}

// Goes step by step and returns false at the first one that fails, with the reason in *error if
// that was given. What earlier steps did stays: folders are not removed, and the last check comes
// after the routes are registered. A server whose seeding failed is therefore not ready for use.
bool seedDemoServer(FakeServer &server, const DemoOptions &options, QString *error)
{
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    // Asked first, since drawing text needs the fonts of a GUI application; a plain
    // QCoreApplication is not enough, and the documents are rendered below.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return fail(QStringLiteral("Für die Demo-PDFs wird eine QGuiApplication benötigt."));
    if (options.password.isEmpty())
        return fail(QStringLiteral("Kein Demo-Passwort gesetzt."));
    const QString dataDir = QDir(options.dataDir.isEmpty() ? defaultDataDir() : options.dataDir).absolutePath();
    // mkpath also succeeds when the folder is there, so a second start passes. These are the two
    // folders that the seeded workstation record names for scans and for the hand-over file.
    for (const char *sub : {"scan", "bdt"}) {
        if (!QDir().mkpath(dataDir + QLatin1Char('/') + QLatin1String(sub)))
            return fail(QStringLiteral("Ordner nicht anlegbar: ") + dataDir + QLatin1Char('/') + QLatin1String(sub));
    }

    const QJsonObject &s = seed();
    if (s.isEmpty())
        return fail(QStringLiteral("Demodaten nicht lesbar."));
    auto state = std::make_shared<DemoState>();
    state->users = s.value(QStringLiteral("users")).toArray();
    state->practice = s.value(QStringLiteral("practice")).toObject();
    // A date from the options goes before the one from the environment. With neither, or with text
    // that is no ISO day, fromString gives an invalid date, and the calendar then uses the real
    // one.
    state->today = options.today.isValid()
                       ? options.today
                       : QDate::fromString(qEnvironmentVariable("QUENDAL_DEMO_TODAY").trimmed(), Qt::ISODate);
    // Used for `id` and raised in `sort_order`. Entries in braces are evaluated from left to
    // right, so both fields get the same number, 1 to 3.
    int tagId = 1;
    for (const auto &[name, colour, emoji] : {std::tuple{"Dringend", "#e53935", "🔴"}, std::tuple{"Rückruf", "#fb8c00", "📞"},
                                              std::tuple{"Erledigt", "#43a047", "✅"}})
        state->colorTags.append(QJsonObject{{QStringLiteral("id"), tagId},
                                            {QStringLiteral("name"), QString::fromUtf8(name)},
                                            {QStringLiteral("color"), QString::fromUtf8(colour)},
                                            {QStringLiteral("icon"), QString::fromUtf8(emoji)},
                                            {QStringLiteral("sort_order"), tagId++}});
    // Numbered through the state's own counter, so that keywords added later go on from 6.
    for (const char *name : {"Labor", "Blutbild", "Hausbesuch", "Kontrolle", "Überweisung"})
        state->keywords.append(QJsonObject{{QStringLiteral("id"), state->nextKeywordId++},
                                           {QStringLiteral("name"), QString::fromUtf8(name)}});
    // The placeholder is replaced once, here. The record saved with the state holds the finished
    // paths, so a kept one stays with the folder it was made for.
    state->workstation = substituteDataDir(s.value(QStringLiteral("workstation")).toObject(), dataDir);
    state->patients = s.value(QStringLiteral("patients")).toArray();
    state->records = s.value(QStringLiteral("records")).toArray();
    state->notes = s.value(QStringLiteral("notes")).toArray();
    // The search lists patients by name, as a practice would expect.
    QList<QJsonValue> sorted(state->patients.begin(), state->patients.end());
    // Name and first name form one key, so people with the same name are ordered by first name.
    // The comparison follows the rules of the user's locale and not the code points, which matters
    // for umlauts.
    std::sort(sorted.begin(), sorted.end(), [](const QJsonValue &a, const QJsonValue &b) {
        const QString ka = a[QStringLiteral("name")].toString() + QLatin1Char(',') + a[QStringLiteral("prename")].toString();
        const QString kb = b[QStringLiteral("name")].toString() + QLatin1Char(',') + b[QStringLiteral("prename")].toString();
        return QString::localeAwareCompare(ka, kb) < 0;
    });
    // Emptied and filled again in the new order, and the index is filled in the same loop, so
    // array and hash hold the same patients.
    state->patients = QJsonArray();
    for (const QJsonValue &p : sorted) {
        state->patients.append(p);
        state->patientByNum.insert(patnumText(p[QStringLiteral("patnum")]), p.toObject());
    }

    for (const QJsonValue &v : s.value(QStringLiteral("documents")).toArray()) {
        QJsonObject doc = v.toObject();
        const QString file = doc.value(QStringLiteral("file")).toString();
        // Documents in the inbox have no number; the text is empty, the lookup gives an empty
        // patient, and the PDF is drawn with a blank patient line. The patients therefore have to
        // be indexed before this loop.
        const QString patnum = patnumText(doc.value(QStringLiteral("patnum")));
        const QByteArray pdf = renderDocumentPdf(doc, state->patientByNum.value(patnum), state->practice);
        // Output that does not start with %PDF ends the seeding here, rather than leaving a
        // document that no viewer can open.
        if (!pdf.startsWith("%PDF"))
            return fail(QStringLiteral("Demo-PDF nicht erzeugt: ") + file);
        // `pages` was there for the renderer, which has run by now, so it goes before the record
        // is stored. The routes do not answer it.
        doc.remove(QStringLiteral("pages"));
        state->pdfByFile.insert(file, pdf);
        state->documentByFile.insert(file, doc);
    }

    // Emptied before the state is registered and before the logins are added, so a fresh demo
    // starts with nobody to log in as. Patients and documents of the seed stay.
    if (options.fresh)
        state->users = QJsonArray();
    // A server seeded again (a restart in-process) first writes what its
    // last seeding still holds, so that the new state is read from it.
    setStore(server, nullptr);
    std::shared_ptr<DemoStore> store;
    // Without keepState the store stays null: nothing is read or written, and keepCoreState
    // returns at once.
    if (options.keepState) {
        // --fresh begins a new practice, whose state then replaces the old.
        store = std::make_shared<DemoStore>(dataDir + QStringLiteral("/state"), options.fresh);
        // An unreadable state is a warning and not a failure; the seed is complete by now and
        // serves as the starting point.
        if (!store->readError().isEmpty())
            qWarning("Gespeicherter Demo-Stand unlesbar (%s): die Demo beginnt mit den Beispieldaten.",
                     qPrintable(store->readError()));
    }
    // Has to come before the functions below: keepCoreState fetches the store from the server and
    // does nothing when it finds none.
    setStore(server, store);
    // Comes after the seed is complete, since load falls back to seeded values, and before the
    // logins and routes, which read the users and the practice from the state.
    keepCoreState(server, state);
    // Sessions as digests: a client logged in before a restart goes on after it.
    keepState(
        server, QStringLiteral("sessions"), [&server]() -> QJsonValue { return server.sessions(); },
        [&server](const QJsonValue &v) { server.restoreSessions(v.toObject()); });
    // A deactivated user stays in the user list (her entries keep their
    // owner) but cannot log in.
    for (const QJsonValue &u : state->users) {
        // Only an explicit false keeps a user out; a record without is_active can log in. The
        // users come from the state and not from the seed, so kept ones count, and the logins made
        // here share the one password from the options.
        const QJsonObject user = u.toObject();
        if (user.value(QStringLiteral("is_active")) != QJsonValue(false))
            server.addUser(user.value(QStringLiteral("username")).toString(), options.password, user);
    }
    addRoutes(server, state);
    // Both letterhead modules get the practice record as it stands now, seeded or kept.
    addLetterheadRoutes(server, state->practice);
    addLetterheadAiRoutes(server, state->practice);
    // A request that changed something is answered once it is on disk
    // (the write seam's answer filter commits the store).
    installWriteSeams(server);
    // Last week's backup, for the restore: other practice phone and patient street.
    if (!options.fresh
        && !writeDemoBackupFile(demoSeededBackupPath(dataDir),
                                demoBackupBytes(demoSeededBackupPassword(), demoOlderSnapshot(practiceSnapshot(*state), 7))))
        return fail(QStringLiteral("Demo-Backup nicht schreibbar: ") + demoSeededBackupPath(dataDir));
    return true;
}

} // namespace quendal::demo
