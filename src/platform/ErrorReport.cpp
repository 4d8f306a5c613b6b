/*
 * Formats a failure's message and passes it to the replaceable presenter or a modal box, with one
 * flag blocking nested reports.
 */
#include "platform/ErrorReport.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace {

ErrorReport::Presenter& presenter()
{
    static ErrorReport::Presenter p;
    return p;
}

bool& boxOpen()
{
    static bool open = false;
    return open;
}

void showBox(const QString& title, const QString& text)
{
    QMessageBox::critical(QApplication::activeWindow(), title, text, QMessageBox::Ok);
}

} // namespace

QString ErrorReport::text(const QString& message)
{
    // Compares character codes: "failed" gains a full stop, while endings such as '!' or ')' sort
    // below '.' and stay.
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}

QString ErrorReport::title()
{
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // Without a dot, indexOf() gives -1 and left(-1) keeps the whole name.
    return name.left(name.indexOf(QLatin1Char('.')));
}

void ErrorReport::show(const QString& message)
{
    if (boxOpen()) return;
    boxOpen() = true;
    // Clears the flag even if the presenter throws.
    struct Reopen {
        ~Reopen() { boxOpen() = false; }
    } reopen;
    // Either branch yields a temporary copy, so setPresenter() during the call cannot destroy the
    // running function.
    const auto& present = presenter() ? presenter() : Presenter(showBox);
    present(title(), text(message));
}

void ErrorReport::setPresenter(Presenter p)
{
    presenter() = std::move(p);
}
