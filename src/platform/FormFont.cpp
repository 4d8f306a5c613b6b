#include "platform/FormFont.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>

#include <algorithm>

namespace {

// Only installed families are asked for, because fontconfig would otherwise
// hand back any font at all for a missing name.
QFont formFont()
{
    QFont font;
    for (const char* family : {"MS Sans Serif", "Liberation Sans", "Arimo", "DejaVu Sans"}) {
        if (QFontDatabase::hasFamily(QLatin1String(family))) {
            font.setFamily(QLatin1String(family));
            break;
        }
    }
    font.setPixelSize(11);
    return font;
}

} // namespace

void applyFormFont(QWidget* form, QWidget* statusLine)
{
    form->setFont(formFont());
    statusLine->setFont(QApplication::font());
    for (QLabel* label : form->findChildren<QLabel*>())
        if (!statusLine->isAncestorOf(label))
            label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
}
