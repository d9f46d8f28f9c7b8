*> counters: a file of counter records shared by several programs.
*>   counters make N       makes the file with N counters at 0
*>   counters add ROUNDS N  ROUNDS rounds of READ / ADD 1 / REWRITE over the N
*>                         counters in turn (LOCK MODE AUTOMATIC); a record
*>                         locked by another program (51) is read again
*>   counters madd ROUNDS N the same in LOCK MODE MANUAL: READ WITH LOCK,
*>                         then a plain READ of the next counter before the
*>                         REWRITE of the one locked
*>   counters sum          displays the number of records and the sum
IDENTIFICATION DIVISION.
PROGRAM-ID. counters.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT C ASSIGN TO "counters.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS C-ID
        LOCK MODE IS AUTOMATIC
        FILE STATUS IS FS.
    SELECT CM ASSIGN TO "counters.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS CM-ID
        LOCK MODE IS MANUAL
        FILE STATUS IS FS.
DATA DIVISION.
FILE SECTION.
FD C.
01 C-REC.
   05 C-ID    PIC 9(4).
   05 C-COUNT PIC 9(9).
   05 C-PAD   PIC X(50).
FD CM.
01 CM-REC.
   05 CM-ID    PIC 9(4).
   05 CM-COUNT PIC 9(9).
   05 CM-PAD   PIC X(50).
WORKING-STORAGE SECTION.
01 SAVED  PIC X(63).
01 FS     PIC XX.
01 WHAT   PIC X(8).
01 ARG    PIC X(12).
01 ROUNDS  PIC 9(9) VALUE 0.
01 N      PIC 9(4) VALUE 0.
01 I      PIC 9(9).
01 K      PIC 9(4).
01 RECS   PIC 9(9) VALUE 0.
01 TOTAL  PIC 9(12) VALUE 0.
01 WAITS  PIC 9(9) VALUE 0.
PROCEDURE DIVISION.
    ACCEPT WHAT FROM ARGUMENT-VALUE
    EVALUATE WHAT
    WHEN "make"
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO N
        OPEN OUTPUT C
        PERFORM VARYING K FROM 1 BY 1 UNTIL K > N
            MOVE K TO C-ID
            MOVE 0 TO C-COUNT
            MOVE ALL "." TO C-PAD
            WRITE C-REC
            IF FS NOT = "00" DISPLAY "write " FS STOP RUN RETURNING 1 END-IF
        END-PERFORM
        CLOSE C
    WHEN "add"
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO ROUNDS
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO N
        OPEN I-O C
        IF FS NOT = "00" DISPLAY "open " FS STOP RUN RETURNING 1 END-IF
        PERFORM VARYING I FROM 1 BY 1 UNTIL I > ROUNDS
            COMPUTE K = FUNCTION MOD(I, N) + 1
            MOVE K TO C-ID
            READ C
            PERFORM UNTIL FS NOT = "51"
                ADD 1 TO WAITS
                MOVE K TO C-ID
                READ C
            END-PERFORM
            IF FS NOT = "00" DISPLAY "read " FS STOP RUN RETURNING 1 END-IF
            ADD 1 TO C-COUNT
            REWRITE C-REC
            IF FS NOT = "00" DISPLAY "rewrite " FS STOP RUN RETURNING 1 END-IF
        END-PERFORM
        CLOSE C
    WHEN "madd"
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO ROUNDS
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO N
        OPEN I-O CM
        IF FS NOT = "00" DISPLAY "open " FS STOP RUN RETURNING 1 END-IF
        PERFORM VARYING I FROM 1 BY 1 UNTIL I > ROUNDS
            COMPUTE K = FUNCTION MOD(I, N) + 1
            MOVE K TO CM-ID
            READ CM WITH LOCK
            PERFORM UNTIL FS NOT = "51"
                ADD 1 TO WAITS
                MOVE K TO CM-ID
                READ CM WITH LOCK
            END-PERFORM
            IF FS NOT = "00" DISPLAY "read " FS STOP RUN RETURNING 1 END-IF
            MOVE CM-REC TO SAVED
            COMPUTE CM-ID = FUNCTION MOD(I + 1, N) + 1
            READ CM
            IF FS NOT = "00" DISPLAY "plain read " FS STOP RUN RETURNING 1 END-IF
            MOVE SAVED TO CM-REC
            ADD 1 TO CM-COUNT
            REWRITE CM-REC
            IF FS NOT = "00" DISPLAY "rewrite " FS STOP RUN RETURNING 1 END-IF
        END-PERFORM
        CLOSE CM
    WHEN "sum"
        OPEN INPUT C
        PERFORM UNTIL FS NOT = "00"
            READ C NEXT
            IF FS = "00"
                ADD 1 TO RECS
                ADD C-COUNT TO TOTAL
            END-IF
        END-PERFORM
        DISPLAY "records " RECS " sum " TOTAL
        CLOSE C
    END-EVALUATE
    STOP RUN.
