/*
 * Reads, writes and removes secrets in the system's credential store, each through one job awaited
 * up to a time limit. The first unexpected error or missed limit clears m_available, and calls
 * that start after that use the memory store alone. Callers get no error text: a read falls back
 * to memory, and a write reports whether the secret reached the system's store.
 */
#include "platform/keychain_credential_store.h"

#include "platform/wake_watch.h"

#include <QDebug>
#include <qt6keychain/keychain.h>

namespace qv {

namespace {

struct JobOutcome {
    // Stays false when the limit passes first; the callers then treat the outcome as a store that
    // does not answer.
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

// Runs a job and waits for its answer within the limit. The job deletes itself
// once it finishes, also when it answers after the limit; its answer is taken when
// it comes, and a late one reaches nothing of this wait.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job, int limitMs)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    JobOutcome out;
    // Declared after out, so it is destroyed before it. As the connection's context object it
    // takes the connection with it, and a late signal cannot write into an outcome that is gone.
    WakeWatch watch;
    QObject::connect(job, &QKeychain::Job::finished, &watch, [&out, &watch](QKeychain::Job *done) {
        out.answered = true;
        out.error = done->error();
        auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done);
        // The cast gives null for write and delete jobs, which have no text to take.
        if (read && out.error == QKeychain::NoError) out.text = read->textData();
        watch.wake();
    });
    job->start();
    co_await watch.until(limitMs, [&out] { return out.answered; });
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
        // Not found is a real answer, so the store stays in use.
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
            // Drops any copy in memory, which the value just stored has made out of date.
            co_await m_memory.remove(key);
            co_return true;
        }
        m_available = false;
        qInfo().noquote() << "No credential store answers; secrets are kept for this session only";
    }
    co_await m_memory.write(key, secret);
    // False tells the caller that the secret lasts only as long as this process.
    co_return false;
}

QCoro::Task<void> KeychainCredentialStore::remove(QString key)
{
    // Memory is cleared first, so the copy there goes even when the store is off or fails below.
    co_await m_memory.remove(key);
    if (!m_available) co_return;
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    const JobOutcome out = co_await runJob(job, m_limitMs);
    // An entry that was not there counts as removed.
    if (!out.answered || (out.error != QKeychain::NoError && out.error != QKeychain::EntryNotFound)) {
        m_available = false;
        qInfo().noquote() << "No credential store answers; secrets are kept for this session only";
    }
}

}  // namespace qv
