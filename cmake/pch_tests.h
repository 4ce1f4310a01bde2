// The common headers of the tests of the core.
#pragma once
#include "pch_core.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
