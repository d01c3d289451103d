/*
 * Wraps a pthread mutex whose construction builds one shared recursive attribute object on first
 * use, then initialises each mutex from it.
 */
#include "System/Mutex.h"

#include "System/Thread.h"

namespace Tarvolin {
namespace {

// The one attribute object of every mutex: recursive.
pthread_mutexattr_t s_recursiveAttributes;
Thread::OnceRecord s_attributesOnce;

void MakeAttributes(void*)
{
    pthread_mutexattr_init(&s_recursiveAttributes);
    pthread_mutexattr_settype(&s_recursiveAttributes, PTHREAD_MUTEX_RECURSIVE);
}

} // namespace

Mutex::Mutex()
{
    Initialize();
}

void Mutex::Initialize()
{
    // The attributes must be ready before the next line reads them, whichever thread constructs
    // the first mutex.
    Thread::CallOnce(&s_attributesOnce, MakeAttributes, nullptr);
    pthread_mutex_init(&m_mutex, &s_recursiveAttributes);
}

void Mutex::Lock()
{
    pthread_mutex_lock(&m_mutex);
}

int Mutex::Unlock()
{
    return pthread_mutex_unlock(&m_mutex);
}

void Mutex::Destroy()
{
    pthread_mutex_destroy(&m_mutex);
}

} // namespace Tarvolin
