#include "archive/archive_register.h"

#include "archive/fileviewer.h"
#include "core/viewer_open.h"

#include <QCoreApplication>

#include <unistd.h>

namespace quendal {

void prepare_web_engine()
{
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void register_archive()
{
    viewer::set_opener(&fileviewer::open_in_viewer);
}

} // namespace quendal
