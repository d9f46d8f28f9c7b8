*> holder: record locks between two programs.
*>   holder hold   OPEN I-O, READ record 0001 (AUTOMATIC lock kept), makes
*>                 the file "held", waits until the file "release" exists,
*>                 then READs record 0002 (which releases 0001), makes
*>                 "moved" and waits for "release2"; CLOSE.
*>   holder try    displays the status of each attempt on 0001 and 0002
*>   holder try2   the same after the holder has moved on
*>   holder keep   MANUAL mode: READ 0001 WITH LOCK, then a plain READ of
*>                 0002, START, READ NEXT, a WRITE and a REWRITE of 0003
*>                 (none releases 0001); "held", waits for "release";
*>                 REWRITE 0001 (releases it); READ 0003 WITH LOCK; READ
*>                 0002 WITH LOCK (releases 0003); "moved", waits for
*>                 "release2"; CLOSE
*>   holder probe  READ WITH LOCK of 0001, 0002 and 0003 and a REWRITE of
*>                 0001, each status displayed
IDENTIFICATION DIVISION.
PROGRAM-ID. holder.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT C ASSIGN TO "counters.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS C-ID
        LOCK MODE IS MANUAL
        FILE STATUS IS FS.
    SELECT FLAG ASSIGN TO FLAG-NAME
        ORGANIZATION LINE SEQUENTIAL
        FILE STATUS IS FS-FLAG.
DATA DIVISION.
FILE SECTION.
FD C.
01 C-REC.
   05 C-ID    PIC 9(4).
   05 C-COUNT PIC 9(9).
   05 C-PAD   PIC X(50).
FD FLAG.
01 FLAG-REC PIC X(4).
WORKING-STORAGE SECTION.
01 FS      PIC XX.
01 FS-FLAG PIC XX.
01 WHAT    PIC X(8).
01 FLAG-NAME PIC X(20).
01 FILE-INFO PIC X(16).
PROCEDURE DIVISION.
    ACCEPT WHAT FROM ARGUMENT-VALUE
    EVALUATE WHAT
    WHEN "hold"
        OPEN I-O C
        MOVE 1 TO C-ID
        READ C WITH LOCK
        DISPLAY "hold read 0001 " FS
        MOVE "held" TO FLAG-NAME
        PERFORM MAKE-FLAG
        MOVE "release" TO FLAG-NAME
        PERFORM WAIT-FLAG
        MOVE 2 TO C-ID
        READ C WITH LOCK
        DISPLAY "hold read 0002 " FS
        MOVE "moved" TO FLAG-NAME
        PERFORM MAKE-FLAG
        MOVE "release2" TO FLAG-NAME
        PERFORM WAIT-FLAG
        CLOSE C
    WHEN "try"
        OPEN I-O C
        MOVE 1 TO C-ID
        READ C WITH LOCK           DISPLAY "read 0001 with lock " FS
        MOVE 1 TO C-ID
        READ C                     DISPLAY "read 0001 " FS
        MOVE 1 TO C-ID
        READ C WITH NO LOCK        DISPLAY "read 0001 no lock " FS
        MOVE 1 TO C-ID
        MOVE 5 TO C-COUNT
        REWRITE C-REC              DISPLAY "rewrite 0001 " FS
        DELETE C                   DISPLAY "delete 0001 " FS
        MOVE 2 TO C-ID
        READ C WITH LOCK           DISPLAY "read 0002 with lock " FS
        CLOSE C
        OPEN INPUT C
        MOVE 1 TO C-ID
        READ C                     DISPLAY "input read 0001 " FS " " C-ID
        CLOSE C
    WHEN "keep"
        OPEN I-O C
        MOVE 1 TO C-ID
        READ C WITH LOCK           DISPLAY "keep read 0001 with lock " FS
        MOVE 2 TO C-ID
        READ C                     DISPLAY "keep read 0002 " FS
        START C KEY >= C-ID        DISPLAY "keep start " FS
        READ C NEXT                DISPLAY "keep read next " FS " " C-ID
        MOVE 9 TO C-ID
        MOVE 0 TO C-COUNT
        WRITE C-REC                DISPLAY "keep write 0009 " FS
        MOVE 3 TO C-ID
        READ C WITH NO LOCK        DISPLAY "keep read 0003 no lock " FS
        ADD 1 TO C-COUNT
        REWRITE C-REC              DISPLAY "keep rewrite 0003 " FS
        MOVE "held" TO FLAG-NAME
        PERFORM MAKE-FLAG
        MOVE "release" TO FLAG-NAME
        PERFORM WAIT-FLAG
        MOVE 1 TO C-ID
        READ C WITH NO LOCK
        ADD 1 TO C-COUNT
        REWRITE C-REC              DISPLAY "keep rewrite 0001 " FS
        MOVE 3 TO C-ID
        READ C WITH LOCK           DISPLAY "keep read 0003 with lock " FS
        MOVE 2 TO C-ID
        READ C WITH LOCK           DISPLAY "keep read 0002 with lock " FS
        MOVE "moved" TO FLAG-NAME
        PERFORM MAKE-FLAG
        MOVE "release2" TO FLAG-NAME
        PERFORM WAIT-FLAG
        CLOSE C
    WHEN "probe"
        OPEN I-O C
        MOVE 1 TO C-ID
        READ C WITH LOCK           DISPLAY "read 0001 with lock " FS
        MOVE 2 TO C-ID
        READ C WITH LOCK           DISPLAY "read 0002 with lock " FS
        MOVE 3 TO C-ID
        READ C WITH LOCK           DISPLAY "read 0003 with lock " FS
        MOVE 1 TO C-ID
        READ C WITH NO LOCK
        REWRITE C-REC              DISPLAY "rewrite 0001 " FS
        CLOSE C
    WHEN "try2"
        OPEN I-O C
        MOVE 1 TO C-ID
        READ C WITH LOCK           DISPLAY "read 0001 with lock " FS
        MOVE 2 TO C-ID
        READ C WITH LOCK           DISPLAY "read 0002 with lock " FS
        CLOSE C
    END-EVALUATE
    STOP RUN.

MAKE-FLAG.
    OPEN OUTPUT FLAG
    CLOSE FLAG.

WAIT-FLAG.
    MOVE 1 TO RETURN-CODE
    PERFORM UNTIL RETURN-CODE = 0
        CALL "CBL_CHECK_FILE_EXIST" USING FLAG-NAME FILE-INFO
        IF RETURN-CODE NOT = 0
            CALL "C$SLEEP" USING 1
            MOVE 1 TO RETURN-CODE
        END-IF
    END-PERFORM.
