// The guard around every call into rfdll.dll (Windows).
//
// The reader maker's rfdll.dll is not built with our compiler: its faults
// reach us as structured exceptions (SEH), which C++'s catch (...) does not
// see. g++ has no __try/__except, so the guard is a small thunk per
// processor, rf_seh_call, that calls the library with an exception handler
// registered for its own stack frame, as __try/__except would:
//
// - The handler is frame-based, so it is asked only about an exception that
//   nothing inside the library handled. The library may raise and handle
//   exceptions of its own (another compiler's C++ exceptions, probing), and
//   those never reach us. A vectored handler would see them all first, and
//   would have to guess which ones matter.
// - The library's frames are unwound by the system (RtlUnwindEx, RtlUnwind)
//   before execution resumes in the thunk, so the library's own unwind
//   handlers run, as they would under __except. setjmp/longjmp from a
//   vectored handler would skip them.
// - Nothing of ours with a destructor lives between the thunk and the
//   library: the call in between (rfdllbinding.h) is a plain function that
//   catches every C++ exception itself, so no C++ exception crosses the
//   thunk either.
//
// mingw-w64's __try1/__except1 macros do the same with inline assembly
// inside a C++ function, where g++ puts an exception handler of its own;
// a function of its own, in assembly, avoids that clash.
//
// x86_64: the thunk's unwind data names __C_specific_handler (the system's
// handler for __try/__except) with one scope entry: the call, the filter
// rf_seh_filter, and the place to resume. The filter keeps the record and
// answers "handle"; __C_specific_handler then unwinds to the thunk.
//
// i686: the thunk links a registration record (next, handler, where the
// record goes) into the chain at fs:[0], as __try does. The handler keeps
// the record and calls rf_seh_unwind, which unwinds the frames above the
// thunk's with RtlUnwind and then resumes the thunk, restoring its stack and
// registers, to return 0. RtlUnwind keeps only the stack pointer, so
// rf_seh_unwind is assembly too and uses nothing else after it.
//
// Either way rf_seh_call returns 1 when the call returned, 0 when it was
// ended by an exception (the record is then in *fault).
#include "libraryfault.h"
#include "rfdllbinding.h"

#include <windows.h>

namespace {

using reader::FaultRecord;

void keep(const EXCEPTION_RECORD &record, FaultRecord &fault)
{
    fault.code = record.ExceptionCode;
    fault.address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    fault.parameterCount = record.NumberParameters;
    for (DWORD i = 0; i < 2 && i < record.NumberParameters; ++i)
        fault.parameters[i] = record.ExceptionInformation[i];
}

// The file name of the module that holds address, or "" if none does.
std::string moduleOf(const void *address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return {};
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(module, path, sizeof path);
    const std::string full(path, n);
    return full.substr(full.find_last_of("\\/:") + 1);
}

#if defined(__x86_64__)
// GCC's own C++ exceptions travel as structured exceptions with these codes
// ("GCC" with 0x20, 0x21 or 0x22 on top). None crosses the thunk (see
// above); should one ever, it is left to the C++ handlers further up.
bool isGccException(DWORD code) { return (code & 0xF0FFFFFFu) == 0x20474343u; }
#endif

}  // namespace

extern "C" {

int rf_seh_call(void (*call)(void *), void *context, FaultRecord *fault);

#if defined(__x86_64__)

// Called by __C_specific_handler while the system looks for a handler;
// frame is the thunk's stack pointer after its prologue, where the thunk
// keeps fault at offset 32.
LONG rf_seh_filter(EXCEPTION_POINTERS *pointers, void *frame)
{
    if (isGccException(pointers->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    keep(*pointers->ExceptionRecord, **reinterpret_cast<FaultRecord **>(static_cast<char *>(frame) + 32));
    return EXCEPTION_EXECUTE_HANDLER;
}

// rcx: call, rdx: context, r8: fault. 40 bytes of stack: the callee's 32
// bytes of home space, fault at 32, and the stack 16-byte aligned again.
asm(R"(
    .text
    .p2align 4
    .globl rf_seh_call
    .def rf_seh_call; .scl 2; .type 32; .endef
    .seh_proc rf_seh_call
rf_seh_call:
    .seh_handler __C_specific_handler, @unwind, @except
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %r8, 32(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
.Lrf_seh_begin:
    call *%rax
    nop
.Lrf_seh_end:
    movl $1, %eax
    addq $40, %rsp
    ret
.Lrf_seh_resume:
    xorl %eax, %eax
    addq $40, %rsp
    ret
    .seh_handlerdata
    .long 1
    .rva .Lrf_seh_begin, .Lrf_seh_end, rf_seh_filter, .Lrf_seh_resume
    .text
    .seh_endproc
)");

#elif defined(__i386__)

struct Registration {
    Registration *next;
    void *handler;
    FaultRecord *fault;
};

[[noreturn]] void rf_seh_unwind(Registration *registration, EXCEPTION_RECORD *record);

EXCEPTION_DISPOSITION rf_seh_handler(EXCEPTION_RECORD *record, void *frame, CONTEXT *, void *)
{
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    auto *registration = static_cast<Registration *>(frame);
    keep(*record, *registration->fault);
    rf_seh_unwind(registration, record);
}

// cdecl: call at 8(%ebp), context at 12(%ebp), fault at 16(%ebp). The
// registration record lies 24 bytes below the saved %ebp: under the saved
// %ebx, %esi and %edi; rf_seh_unwind finds the thunk's %ebp from there.
asm(R"(
    .text
    .p2align 4
    .globl _rf_seh_call
    .def _rf_seh_call; .scl 2; .type 32; .endef
_rf_seh_call:
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    .cfi_offset %ebx, -12
    .cfi_offset %esi, -16
    .cfi_offset %edi, -20
    pushl 16(%ebp)
    pushl $_rf_seh_handler
    pushl %fs:0
    movl %esp, %fs:0
    pushl 12(%ebp)
    call *8(%ebp)
    addl $4, %esp
    movl $1, %eax
.Lrf_seh_leave:
    movl (%esp), %ecx
    movl %ecx, %fs:0
    addl $12, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .cfi_endproc

    .p2align 4
    .globl _rf_seh_unwind
    .def _rf_seh_unwind; .scl 2; .type 32; .endef
_rf_seh_unwind:
    movl 4(%esp), %eax
    movl 8(%esp), %ecx
    # RtlUnwind(registration, no target address (unused on x86), record, 0)
    pushl $0
    pushl %ecx
    pushl $0
    pushl %eax
    call *__imp__RtlUnwind@16
    # Only %esp is as it was: back to the registration, and out through the
    # thunk's own end.
    movl 4(%esp), %esp
    leal 24(%esp), %ebp
    xorl %eax, %eax
    jmp .Lrf_seh_leave
)");

#else
#error "no structured exception guard for this processor"
#endif

}  // extern "C"

namespace reader::detail {

void guardedCall(const char *name, const void *entry, void (*call)(void *) noexcept, void *context)
{
    FaultRecord fault;
    if (rf_seh_call(call, context, &fault))
        return;
    throw LibraryFault(
        describeFault(fault, moduleOf(reinterpret_cast<const void *>(fault.address)), name, moduleOf(entry)));
}

}  // namespace reader::detail
