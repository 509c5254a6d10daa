#pragma once
// The program's errors: fixed codes and texts that the browser client shows and tests.
// Each is one process-wide value; code that fails returns it unchanged, so a receiver can
// recognise it with Error::Is and read its code with Error::AsProgram. A value prints as
// "#<code> <message>", or "<context>: #<code> <message>" when it carries a context.
#include "platform/error.h"

namespace velmora::cust_error {

// name, code, message
#define VELMORA_PRJ_ERRORS(X) \
    X(ConfigurationNotFound, 15000, "configuration not found") \
    X(ConfigurationNotFoundServer, 15002, "db server not found") \
    X(ConfigurationUnsupportedType, 15003, "unsupported type") \
    X(PrjNotOpen, 17001, "project not opened") \
    X(BadPath, 17002, "bad path") \
    X(EmptyDocs, 17003, "empty items list") \
    X(EmptyRefName, 17004, "empty refName field") \
    X(InvalidRefName, 17005, "invalid refName") \
    X(InvalidFieldSet, 17006, "invalid fields values") \
    X(ExecCommandError, 17009, "execute command error") \
    X(InvalidFieldSetType, 17010, "invalid fields type") \
    X(BadPacket, 11001, "bad packet") \
    X(IncorrectParamValue, 11005, "incorrect value") \
    X(IncorrectPropIpAddres, 11040, "invalid ip address") \
    X(IncorrectPropIpPort, 11041, "invalid ip port") \
    X(LibItemTypePresents, 14010, "type exist") \
    X(LibCenNotInsertType, 14012, "cannot insert element") \
    X(LibItemTypeNotExist, 14014, "type not exist") \
    X(LibIncorrectType, 14015, "incorrect type") \
    X(IncorrectUserNotFound, 13000, "user not found") \
    X(IncorrectLoginOrPassword, 13002, "incorrect login or password") \
    X(IncorrectUserToken, 130010, "incorrect token") \
    X(IncorrectUserInitData, 13012, "incorrect user init data") \
    X(RunInvalidState, 16000, "invalid server state") \
    X(ConfigNotBuild, 16001, "configuration not build") \
    X(RunInvalidConnectionField, 16002, "invalid connection field") \
    X(RunInvalidConnectionAddress, 16003, "invalid connection address")

// IncorrectUserToken's code has six digits on purpose: clients test for 130010.
#define VELMORA_DECLARE_PRJ_ERROR(name, code, message) const Error& name();
VELMORA_PRJ_ERRORS(VELMORA_DECLARE_PRJ_ERROR)
#undef VELMORA_DECLARE_PRJ_ERROR

// The record of `e` when `e` is one of the values above (a copy of it, not an error that
// wraps one), else nullptr.
const Error::ProgramError* Own(const Error& e);

}  // namespace velmora::cust_error
