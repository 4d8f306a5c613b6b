#include "platform/StatusBar.h"

StatusBar::StatusBar(QWidget* parent)
    : QStatusBar(parent)
    , m_text(new QLabel(this))
{
    m_text->setObjectName(QStringLiteral("SimpleText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAccessibleName(QStringLiteral("Status"));
    addWidget(m_text, 1);
    setSizeGripEnabled(true);
}

void StatusBar::setSimpleText(const QString& text)
{
    m_text->setText(text);
    m_text->setAccessibleDescription(text);
}
