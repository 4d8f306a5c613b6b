#pragma once
// Records the accessibility events Qt raises, as a screen reader bridge
// receives them, together with what the bridge would read back from the
// object at that moment.
//
// Qt hands events to an update handler only while its platform accessibility
// is active, which on a desktop happens when a screen reader asks for it.
// Offscreen nothing asks, so the recorder switches it on itself, the way
// Qt's own accessibility tests do; that takes the platform's private header.

#include <QAccessible>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <QtTest>

#include <algorithm>
#include <vector>

struct Heard {
    QAccessible::Event type;
    QObject* object;
    QString name;      // the object's accessible name when the event came
    QStringList texts; // the text the event carries, the object's value and text
};

class AccessibilityRecorder {
public:
    AccessibilityRecorder()
    {
        QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
        m_platform = platform ? platform->accessibility() : nullptr;
        if (m_platform) m_platform->setActive(true);
        current() = this;
        QAccessible::installUpdateHandler(&AccessibilityRecorder::record);
    }
    ~AccessibilityRecorder()
    {
        QAccessible::installUpdateHandler(nullptr);
        current() = nullptr;
        if (m_platform) m_platform->setActive(false);
    }
    AccessibilityRecorder(const AccessibilityRecorder&) = delete;
    AccessibilityRecorder& operator=(const AccessibilityRecorder&) = delete;

    // False where the platform has no accessibility to switch on.
    bool listening() const { return m_platform && QAccessible::isActive(); }

    const std::vector<Heard>& heard() const { return m_heard; }

    // The recorded texts that hold any character of `secret`.
    QStringList carrying(const QString& secret) const
    {
        QStringList found;
        for (const Heard& h : m_heard)
            for (const QString& t : h.texts)
                if (std::any_of(secret.begin(), secret.end(), [&](QChar c) { return t.contains(c); }))
                    found << QStringLiteral("event 0x%1: '%2'").arg(int(h.type), 0, 16).arg(t);
        return found;
    }

    std::size_t count(QAccessible::Event type, QObject* object = nullptr) const
    {
        return std::size_t(std::count_if(m_heard.begin(), m_heard.end(),
            [&](const Heard& h) { return h.type == type && (!object || h.object == object); }));
    }

private:
    static AccessibilityRecorder*& current()
    {
        static AccessibilityRecorder* recorder = nullptr;
        return recorder;
    }

    static void record(QAccessibleEvent* event)
    {
        AccessibilityRecorder* self = current();
        if (!self) return;
        Heard h{event->type(), event->object(), {}, {}};
        switch (event->type()) {
        case QAccessible::TextInserted:
            h.texts << static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
            break;
        case QAccessible::TextRemoved: h.texts << static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved(); break;
        case QAccessible::TextUpdated:
            h.texts << static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted()
                    << static_cast<QAccessibleTextUpdateEvent*>(event)->textRemoved();
            break;
        case QAccessible::ValueChanged:
            h.texts << static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
            break;
        default: break;
        }
        if (QAccessibleInterface* iface = event->accessibleInterface()) {
            h.name = iface->text(QAccessible::Name);
            h.texts << iface->text(QAccessible::Value);
            if (QAccessibleTextInterface* text = iface->textInterface()) {
                h.texts << text->text(0, text->characterCount());
                int start = 0;
                int end = 0;
                for (int at = 0; at < text->characterCount(); ++at)
                    h.texts << text->textAtOffset(at, QAccessible::CharBoundary, &start, &end);
            }
        }
        self->m_heard.push_back(std::move(h));
    }

    QPlatformAccessibility* m_platform = nullptr;
    std::vector<Heard> m_heard;
};
