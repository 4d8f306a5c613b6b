#pragma once

#include <QObject>

class QWidget;

// Enter and keypad Enter press a focused push button as Space does: down
// on the key's press, clicked on its release. The desktops our operators
// come from do so, while Qt's buttons outside a dialog take only Space.
// Nothing else changes: no button becomes a default one, and Enter in a
// field or on a check box does what it did.
class EnterPressesButtons : public QObject {
    Q_OBJECT
public:
    // For every push button of the form, and the form owns it.
    explicit EnterPressesButtons(QWidget* form);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
