#pragma once

// Hand-over files as practice systems write them, for the BDT tests and the
// fuzz target's seeds.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace bdtfixtures {

// One line: three-digit length (content bytes plus seven plus the line
// end), field id, content.
inline QByteArray line(const char* field, const QByteArray& content, const QByteArray& end = "\r\n")
{
    const int length = 3 + 4 + int(content.size()) + int(end.size());
    return QByteArray::number(length).rightJustified(3, '0') + field + content + end;
}

// The server's label table as a practice configures it.
inline QJsonObject label_table()
{
    QJsonObject t;
    const char* ids[] = {"0211", "2002", "3000", "3101", "3102", "3103", "3104", "3105", "3106", "3107",
                         "3108", "3110", "3112", "3618", "3619", "3626", "3627", "8990"};
    for (const char* id : ids)
        t.insert(id, QStringLiteral("Feld %1").arg(id));
    t.insert("3101", "Name");
    return t;
}

// GDT 2.1 "Stammdaten übermitteln", CR LF, latin-1, with record header,
// version and character-set fields the table does not know.
inline QByteArray gdt_record()
{
    return line("8000", "6311") + line("8100", "00285") + line("8315", "ARCHIV") + line("8316", "PVS_01")
        + line("9206", "3") + line("9218", "02.10") + line("3000", "004711") + line("3101", "M\xfcller")
        + line("3102", "J\xfcrgen") + line("3103", "07031961") + line("3104", "Dr. med.")
        + line("3105", " a000000002 ") + line("3106", "K\xf6ln") + line("3107", "Gro\xdf" "e Stra\xdf" "e 5")
        + line("3108", "5") + line("3110", "1") + line("3112", "50667") + line("3618", "0171 1234567")
        + line("3619", "j.mueller@beispiel.de") + line("3626", "0221 987654") + line("3627", "deutsch")
        + line("2002", "AOK Rheinland") + line("8990", "Dr. Weber") + line("0211", "Dr. Anna Weber");
}

// BDT export with LF endings and a last line without end; 3119 and 3105
// both there; a zero birth date.
inline QByteArray bdt_lf_record()
{
    return line("8000", "0020", "\n") + line("3000", "88", "\n") + line("3101", "Schmidt", "\n")
        + line("3103", "00000000", "\n") + line("3105", "12345", "\n") + line("3110", "X", "\n")
        + line("3119", "Z123456783", "\n") + line("3102", "Eva", "");
}

} // namespace bdtfixtures
