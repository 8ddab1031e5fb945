// The message table resource. The event log renders an entry's text from it; the driver only
// ever logs ids.
#include "resources/messages.h"

const DRIVER_MESSAGE DriverMessageTable[6] = {
    {MSG_CALLBACK_FAILED, "Callback function of %1 did not succeed. %2.\r\n"},
    {MSG_NO_READER_FOUND, "No Veskarn 7310 smartcard reader found in the system.\r\n"},
    {MSG_READER_NOT_WORKING, "The reader inserted is not working properly.\r\n"},
    {MSG_INSUFFICIENT_RESOURCES, "Insufficient system resources to start device.\r\n"},
    {MSG_NO_MEMORY_OR_MAPPING, "No memory or specified memory can not be mapped.\r\n"},
    {MSG_RESOURCE_CONFLICT, "Resources can not be claimed or an resource conflict exists.\r\n"},
};
