#include "platform/keychain_credential_store.h"

#include <QCoroSignal>
#include <QDebug>
#include <qt6keychain/keychain.h>

#include <chrono>

namespace qv {

namespace {

struct JobOutcome {
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

// Runs a job and waits for its answer within the limit. The job deletes itself
// once it finishes, also when it answers after the limit.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job, int limitMs)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    job->start();
    const auto done = co_await qCoro(job, &QKeychain::Job::finished, std::chrono::milliseconds(limitMs));
    JobOutcome out;
    if (!done) co_return out;
    out.answered = true;
    out.error = job->error();
    if (read && out.error == QKeychain::NoError) out.text = read->textData();
    co_return out;
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service, int answerLimitMs)
    : m_service(std::move(service)), m_limitMs(answerLimitMs)
{
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(QString key)
{
    if (m_available) {
        auto *job = new QKeychain::ReadPasswordJob(m_service);
        job->setKey(key);
        const JobOutcome out = co_await runJob(job, m_limitMs);
        if (out.answered && out.error == QKeychain::NoError) co_return out.text;
        if (out.answered && out.error == QKeychain::EntryNotFound) co_return co_await m_memory.read(key);
        m_available = false;
        qInfo().noquote() << "No credential store answers; secrets are kept for this session only";
    }
    co_return co_await m_memory.read(key);
}

QCoro::Task<bool> KeychainCredentialStore::write(QString key, QString secret)
{
    if (m_available) {
        auto *job = new QKeychain::WritePasswordJob(m_service);
        job->setKey(key);
        job->setTextData(secret);
        const JobOutcome out = co_await runJob(job, m_limitMs);
        if (out.answered && out.error == QKeychain::NoError) {
            co_await m_memory.remove(key);
            co_return true;
        }
        m_available = false;
        qInfo().noquote() << "No credential store answers; secrets are kept for this session only";
    }
    co_await m_memory.write(key, secret);
    co_return false;
}

QCoro::Task<void> KeychainCredentialStore::remove(QString key)
{
    co_await m_memory.remove(key);
    if (!m_available) co_return;
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    const JobOutcome out = co_await runJob(job, m_limitMs);
    if (!out.answered || (out.error != QKeychain::NoError && out.error != QKeychain::EntryNotFound)) {
        m_available = false;
        qInfo().noquote() << "No credential store answers; secrets are kept for this session only";
    }
}

}  // namespace qv
