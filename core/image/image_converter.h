#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Turns photos a desktop cannot send as they are (HEIC from phones) into
// JPEG before they go to the server. The converter is a layer so tests and
// other systems can put their own in.
namespace quendal::image {

class ImageConverter {
public:
    virtual ~ImageConverter() = default;
    // Writes `target` as JPEG from the HEIC file `source`; false when the
    // conversion could not run, failed or took too long.
    virtual bool heic_to_jpeg(const QString& source, const QString& target) = 0;
};

// libheif's "heif-convert" (Debian libheif-examples): an argument list, its
// own process group, killed after "image.HEIF_TIMEOUT" (60 s).
class HeifConvertConverter : public ImageConverter {
public:
    explicit HeifConvertConverter(QString program = QStringLiteral("heif-convert"));
    bool heic_to_jpeg(const QString& source, const QString& target) override;

private:
    QString program_;
};

// The process's converter (heif-convert unless replaced); null restores it.
std::shared_ptr<ImageConverter> converter();
void set_converter(std::shared_ptr<ImageConverter> converter);

bool is_heic(const QString& path);

// The list to upload: each HEIC file (any case) converted into
// "<folder>/<base name>.jpg" of a private temporary folder named with
// `prefix`; one whose conversion fails stays itself. Other files pass, the
// order is kept. The folder, with the copies, goes when this object does.
class PreparedFiles {
public:
    PreparedFiles(const QStringList& paths, const QString& prefix);
    const QStringList& paths() const { return paths_; }
    QString folder() const { return dir_ ? dir_->path() : QString(); }

private:
    QStringList paths_;
    std::unique_ptr<QTemporaryDir> dir_;
};

} // namespace quendal::image
