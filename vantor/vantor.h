/* vantor: CNC access library. Programs reach a CNC's parameters (the option parameters and the
 * whole parameter space of its running system) through these calls; each returns a 16-bit status,
 * 0 on success. Every call is C linkage, so another library with the same
 * interface can replace this one at link or load time.
 *
 * Statuses other than 0 (see docs/featly.md):
 *   VANTOR_ST_PATH (11)      the path does not exist on this CNC
 *   VANTOR_ST_FUNC (1)       the CNC refuses the call (its parameter service is off or faulted)
 *   VANTOR_ST_LENGTH (2)     a length argument that does not fit the call
 *   VANTOR_ST_NUMBER (3)     a node index, node number or parameter number that does not exist
 *   VANTOR_ST_DATA (5)       a value that does not fit the parameter
 *   VANTOR_ST_PROT (7)       the CNC refuses to write parameters, or this parameter (protected)
 *   VANTOR_ST_HANDLE (-8)    a handle that is not open
 *   VANTOR_ST_SOCKET (-16)   the driver does not answer, or the CNC's link is down
 *   VANTOR_ST_BUSY (-1)      the CNC did not finish the request in time
 *   VANTOR_ST_RESOURCE (-2)  no handle left
 */
#ifndef VANTOR_VANTOR_H
#define VANTOR_VANTOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTOR_ST_OK 0
#define VANTOR_ST_FUNC 1
#define VANTOR_ST_LENGTH 2
#define VANTOR_ST_NUMBER 3
#define VANTOR_ST_DATA 5
#define VANTOR_ST_PROT 7
#define VANTOR_ST_PATH 11
#define VANTOR_ST_BUSY (-1)
#define VANTOR_ST_RESOURCE (-2)
#define VANTOR_ST_HANDLE (-8)
#define VANTOR_ST_SOCKET (-16)

/* One node record. Callers rely on `node_no` (word 0) and on words 2 and 3: the node can be used
 * only when both are 1. */
typedef struct {
  int32_t node_no;    /* the node number that cnc_allclibhndl2 takes */
  int32_t cnc_type;   /* the CNC type code of the node's configuration */
  int32_t supported;  /* 1: this CNC type offers the parameter calls */
  int32_t present;    /* 1: the node is configured and its link is up */
  int32_t io_base;    /* the board's port base */
  int32_t reserved[4];
  char name[20];      /* the node's name, NUL-terminated */
} VANTOR_NODEINFO;

/* Parameter information: `count` entries of number and type from the first number on.
 * The type word:
 *   bits 0-1  the kind: 0 bit parameter (one byte of eight bits, 0 to 255), 1 byte parameter
 *             (signed 8 bit), 2 word parameter (signed 16 bit), 3 double-word parameter (signed
 *             32 bit)
 *   bit 2     an axis parameter: one value per axis of the path (axes 1 to the path's number of
 *             axes, cnc_rdaxisnum); otherwise one value, read and written with axis 0
 *   bit 3     a path parameter: a value of its own on each path (the current path, cnc_setpath);
 *             otherwise one value common to every path
 * Other bits are 0. The option parameters (9900 on) are bit and word parameters without axes. */
typedef struct {
  int16_t number;
  int16_t type;
} VANTOR_PARAINFO_ENTRY;

typedef struct {
  int16_t count;
  int16_t first; /* the first number asked for */
  int16_t last;  /* the last number the CNC has */
  VANTOR_PARAINFO_ENTRY entries[101];
} VANTOR_PARAINFO; /* 6 + 101 * 4 = 410 bytes; callers pass 408 bytes for 100 entries */

/* Parameter record of cnc_rdparam and cnc_wrparam, little-endian: number, then a 16-bit word
 * (cnc_wrparam: the axis, 0 for a parameter without axes; cnc_rdparam answers the parameter's
 * type there), then the value from byte 4: one byte for a bit or byte parameter, 16 bits for a
 * word parameter, 32 bits for a double-word parameter. */
typedef struct {
  int16_t number;
  int16_t axis;
  union {
    uint8_t bit;
    int8_t byte;
    int16_t word;
    int32_t dword;
    uint8_t raw[32];
  } value;
} VANTOR_PARAM; /* 36 bytes */

#define VANTOR_BIT_TYPE(t) (((t) & 3) == 0)
#define VANTOR_KIND_BIT 0
#define VANTOR_KIND_BYTE 1
#define VANTOR_KIND_WORD 2
#define VANTOR_KIND_DWORD 3
#define VANTOR_TYPE_KIND(t) ((t) & 3)
#define VANTOR_TYPE_AXIS 0x04
#define VANTOR_TYPE_PATH 0x08
#define VANTOR_AXIS_TYPE(t) (((t) & VANTOR_TYPE_AXIS) != 0)
#define VANTOR_PATH_TYPE(t) (((t) & VANTOR_TYPE_PATH) != 0)
/* The length of a cnc_wrparam record for a kind: 5 (bit, byte), 6 (word), 8 (double word). */
#define VANTOR_WRITE_LENGTH(kind) ((kind) == VANTOR_KIND_DWORD ? 8 : (kind) == VANTOR_KIND_WORD ? 6 : 5)
/* The most axes a path has. */
#define VANTOR_MAX_AXES 8

/* One value of a range read (cnc_rdparamrange): a parameter without axes gives one record with
 * axis 0, an axis parameter one record per axis (1 to the path's number of axes). The value is
 * sign-extended for byte, word and double-word parameters; a bit parameter's byte is 0 to 255. */
typedef struct {
  int16_t number;
  int16_t type;  /* the type word of the parameter information */
  int16_t axis;
  int16_t reserved; /* 0 */
  int32_t value;
} VANTOR_PARAM_VALUE; /* 12 bytes */

/* Number of node records (configured nodes). */
int16_t cnc_rdnodenum(int32_t* count);
/* Record of the node at `index` (0 to count - 1). */
int16_t cnc_rdnodeinfo(int32_t index, VANTOR_NODEINFO* info);
/* Opens a handle on node `node_no`. */
int16_t cnc_allclibhndl2(int32_t node_no, uint16_t* handle);
/* The CNC's current path and its number of paths. */
int16_t cnc_getpath(uint16_t handle, int16_t* path_no, int16_t* max_path);
/* Makes `path_no` (1 to 5) the current path; VANTOR_ST_PATH when it does not exist. */
int16_t cnc_setpath(uint16_t handle, int16_t path_no);
/* Parameter information of at most `count` parameters from `first` on, into `out`, which holds
 * 6 + 4 * count bytes at least; `count` up to 1022 (one request), more: VANTOR_ST_LENGTH. */
int16_t cnc_rdparainfo(uint16_t handle, int16_t first, uint16_t count, void* out);
/* Reads parameter `number` of the current path into `out` (a VANTOR_PARAM): `axis` 0 for a
 * parameter without axes, 1 to the path's number of axes for an axis parameter (anything else:
 * VANTOR_ST_NUMBER). `length` is the room in `out` (8 suits every kind); less than 4 bytes plus
 * the value's size: VANTOR_ST_LENGTH, nothing read. */
int16_t cnc_rdparam(uint16_t handle, int16_t number, int16_t axis, int16_t length, void* out);
/* Writes the record `in` of `length` bytes: number, axis (0 for a parameter without axes, 1 to the
 * path's number of axes for an axis parameter), then the value; the length must be the kind's
 * (VANTOR_WRITE_LENGTH: 5 for a bit or byte parameter, 6 for a word, 8 for a double word), or
 * VANTOR_ST_LENGTH and nothing is written. A protected parameter, or a CNC that refuses writes:
 * VANTOR_ST_PROT. Path parameters are written on the current path. */
int16_t cnc_wrparam(uint16_t handle, int16_t length, const void* in);
/* The number of axes of the current path (1 to VANTOR_MAX_AXES). */
int16_t cnc_rdaxisnum(uint16_t handle, int16_t* axes);
/* Reads every parameter the CNC has from number `first` to `last` (both included, 0 <= first <=
 * last) on the current path into `out`, which holds `*count` records: one per parameter without
 * axes, one per axis of an axis parameter, in number then axis order; numbers the CNC does not
 * have are skipped. The CNC answers many parameters per request, so a range costs a few requests,
 * not one per parameter. A parameter's records are never split: when `out` cannot hold the next
 * parameter whole, the call stops before it. On success `*count` is the number of records filled
 * and `*next` the first number not read: `last` + 1 when the range is done (32768 when `last` is
 * 32767), otherwise the number to start the next call from. An empty range (no parameter in it)
 * succeeds with `*count` 0. `first` > `last`, a negative `first`, or an `out` too small for the
 * range's first parameter (VANTOR_MAX_AXES records always hold one): VANTOR_ST_LENGTH. On another
 * failure the records before it are filled, `*count` and `*next` say how far the call came. */
int16_t cnc_rdparamrange(uint16_t handle, int16_t first, int16_t last, VANTOR_PARAM_VALUE* out,
                         int32_t* count, int32_t* next);
/* Closes a handle. */
int16_t cnc_freelibhndl(uint16_t handle);

#ifdef __cplusplus
}
#endif

#endif
