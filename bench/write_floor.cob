*> write-floor: what an unload program costs without its indexed file.
*> Writes N fixed 120-byte records, one WRITE at a time, to a RECORD
*> SEQUENTIAL file, as unload-idx writes what it reads. Its time is the
*> part of an unload that no indexed file handler can take away.
*>
*>   write-floor SEQ-OUT N
IDENTIFICATION DIVISION.
PROGRAM-ID. write-floor.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT SEQ-FILE ASSIGN TO WS-SEQ-NAME
        ORGANIZATION IS RECORD SEQUENTIAL
        ACCESS MODE IS SEQUENTIAL
        FILE STATUS IS WS-FS-SEQ.
DATA DIVISION.
FILE SECTION.
FD  SEQ-FILE.
01  SEQ-REC                PIC X(120).
WORKING-STORAGE SECTION.
01  WS-SEQ-NAME            PIC X(4096).
01  WS-N-ARG               PIC X(10).
01  WS-N                   PIC 9(10) COMP-5.
01  WS-FS-SEQ              PIC XX.
01  WS-COUNT               PIC 9(10) COMP-5 VALUE 0.
01  WS-REC                 PIC X(120) VALUE ALL "X".
PROCEDURE DIVISION.
    ACCEPT WS-SEQ-NAME FROM ARGUMENT-VALUE
    ACCEPT WS-N-ARG FROM ARGUMENT-VALUE
    MOVE FUNCTION NUMVAL(WS-N-ARG) TO WS-N
    OPEN OUTPUT SEQ-FILE
    IF WS-FS-SEQ NOT = "00"
        DISPLAY "write-floor: cannot create, status " WS-FS-SEQ UPON SYSERR
        MOVE 1 TO RETURN-CODE
        STOP RUN
    END-IF
    PERFORM WS-N TIMES
        ADD 1 TO WS-COUNT
        MOVE WS-COUNT TO WS-REC(1:10)
        WRITE SEQ-REC FROM WS-REC
        IF WS-FS-SEQ NOT = "00"
            DISPLAY "write-floor: write error, status " WS-FS-SEQ UPON SYSERR
            MOVE 1 TO RETURN-CODE
            STOP RUN
        END-IF
    END-PERFORM
    CLOSE SEQ-FILE
    STOP RUN.
