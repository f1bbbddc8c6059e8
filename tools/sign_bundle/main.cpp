// sign_bundle: the publisher's signing step.
//   sign_bundle --new-key <private.pem> [<public>]  writes a new key, prints the public key
//                                            (and writes it to <public>)
//   sign_bundle <Bundle.app> <private.pem>   writes Contents/SHA256SUMS and its .sig
//   sign_bundle --file <file> <private.pem>  writes <file>.sig (the release manifest)
#include "tools/sign_bundle/bundle_signer.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace quendal::update::signing;

namespace {

QByteArray read_all(const QString& path, bool* ok)
{
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments().mid(1);
    bool ok = false;
    if ((a.size() == 2 || a.size() == 3) && a[0] == QLatin1String("--new-key")) {
        const KeyPair k = generate_key();
        QFile out(a[1]);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !out.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
            || out.write(k.private_pem) != k.private_pem.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(a[1]));
            return 1;
        }
        out.close();
        if (a.size() == 3) {
            // The public key as a key file the client can be pointed at.
            QFile pub(a[2]);
            const QByteArray line = k.public_b64.toLatin1() + '\n';
            if (!pub.open(QIODevice::WriteOnly | QIODevice::Truncate) || pub.write(line) != line.size()
                || !pub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(a[2]));
                return 1;
            }
        }
        std::printf("%s\n", qPrintable(k.public_b64));
        return 0;
    }
    if (a.size() == 3 && a[0] == QLatin1String("--file")) {
        const QByteArray data = read_all(a[1], &ok);
        const QByteArray key = ok ? read_all(a[2], &ok) : QByteArray();
        const QString sig = ok ? sign(data, key) : QString();
        QFile out(a[1] + QStringLiteral(".sig"));
        if (sig.isEmpty() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(sig.toLatin1() + '\n') <= 0) {
            std::fprintf(stderr, "signing failed\n");
            return 1;
        }
        return 0;
    }
    if (a.size() == 2) {
        const QByteArray key = read_all(a[1], &ok);
        const QString why = ok ? sign_bundle(a[0], key) : QStringLiteral("key not readable");
        if (!why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: sign_bundle --new-key KEY [PUBLIC] | BUNDLE.app KEY | --file FILE KEY\n");
    return 2;
}
