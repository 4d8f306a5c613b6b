#include "platform/StatusBar.h"

StatusBar::StatusBar(QWidget* parent)
    : QStatusBar(parent)
    , m_text(new QLabel(this))
{
    m_text->setObjectName(QStringLiteral("SimpleText"));
    m_text->setTextFormat(Qt::PlainText);
    // The bar carries the fixed name; the label has none, so that a screen
    // reader reads it as its text, and QLabel announces each new text only
    // while it has no fixed name.
    setAccessibleName(QStringLiteral("Status"));
    addWidget(m_text, 1);
    setSizeGripEnabled(true);
}

void StatusBar::setSimpleText(const QString& text)
{
    m_text->setText(text);
}
