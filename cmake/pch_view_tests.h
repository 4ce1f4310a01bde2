// The common headers of the tests of the views.
#pragma once
#include "pch_views.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
