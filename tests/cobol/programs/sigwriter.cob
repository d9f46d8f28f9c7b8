*> sigwriter: changes a file with three keys in a loop until it is stopped.
*>   sigwriter output N   OPEN OUTPUT, WRITE records 1..N, CLOSE
*>   sigwriter io FROM    OPEN I-O, make the file "started", then round
*>                        after round from record FROM on: WRITE a new
*>                        record, every third round READ the one before and
*>                        REWRITE it with another city, every fifth DELETE
*>                        the one three before; ends after record 10,000,000
*>   sigwriter fill FROM  OPEN OUTPUT, make the file "started", then WRITE
*>                        records FROM, FROM + 1, .. up to 10,000,000
*>   sigwriter more FROM  OPEN I-O, WRITE 50 records from FROM on, CLOSE
*> A status other than 00, 02 or 23 ends the program with code 3. The loops
*> count in binary fields and use no intrinsic function: a signal then
*> seldom comes while the run-time allocates memory (see signals_test.cpp).
IDENTIFICATION DIVISION.
PROGRAM-ID. sigwriter.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT S ASSIGN TO "sig.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS S-ID
        ALTERNATE RECORD KEY IS S-CITY WITH DUPLICATES
        ALTERNATE RECORD KEY IS S-NAME
        FILE STATUS IS FS.
    SELECT FLAG ASSIGN TO "started"
        ORGANIZATION LINE SEQUENTIAL.
DATA DIVISION.
FILE SECTION.
FD S.
01 S-REC.
   05 S-ID    PIC 9(8).
   05 S-CITY  PIC X(12).
   05 S-NAME  PIC X(16).
   05 S-PAD   PIC X(60).
FD FLAG.
01 FLAG-LINE PIC X(8).
WORKING-STORAGE SECTION.
01 FS     PIC XX.
01 WHAT   PIC X(8).
01 ARG    PIC X(12).
01 N      PIC 9(8) COMP-5 VALUE 0.
01 I      PIC 9(8) COMP-5.
01 K      PIC 9(8) COMP-5.
01 C3     PIC 9(4) COMP-5 VALUE 0.
01 C5     PIC 9(4) COMP-5 VALUE 0.
01 C7     PIC 9(4) COMP-5 VALUE 0.
01 CITY   PIC 9(4).
PROCEDURE DIVISION.
    ACCEPT WHAT FROM ARGUMENT-VALUE
    ACCEPT ARG FROM ARGUMENT-VALUE
    MOVE FUNCTION NUMVAL(ARG) TO N
    EVALUATE WHAT
    WHEN "output"
        OPEN OUTPUT S
        PERFORM VARYING I FROM 1 BY 1 UNTIL I > N
            PERFORM FILL-RECORD
            WRITE S-REC
            PERFORM CHECK-STATUS
        END-PERFORM
        CLOSE S
    WHEN "fill"
        OPEN OUTPUT S
        PERFORM STARTED
        MOVE N TO I
        PERFORM UNTIL I > 10000000
            PERFORM FILL-RECORD
            WRITE S-REC
            PERFORM CHECK-STATUS
            ADD 1 TO I
        END-PERFORM
        CLOSE S
    WHEN "io"
        OPEN I-O S
        PERFORM CHECK-STATUS
        PERFORM STARTED
        MOVE N TO I
        PERFORM UNTIL I > 10000000
            PERFORM FILL-RECORD
            WRITE S-REC
            PERFORM CHECK-STATUS
            ADD 1 TO C3
            IF C3 = 3
                MOVE 0 TO C3
                MOVE I TO K
                SUBTRACT 1 FROM K
                MOVE K TO S-ID
                READ S
                PERFORM CHECK-STATUS
                IF FS = "00" OR FS = "02"
                    MOVE C5 TO CITY
                    MOVE CITY TO S-CITY
                    MOVE ALL "r" TO S-PAD
                    REWRITE S-REC
                    PERFORM CHECK-STATUS
                END-IF
            END-IF
            ADD 1 TO C5
            IF C5 = 5
                MOVE 0 TO C5
                MOVE I TO K
                SUBTRACT 3 FROM K
                MOVE K TO S-ID
                DELETE S
                PERFORM CHECK-STATUS
            END-IF
            ADD 1 TO I
        END-PERFORM
        CLOSE S
    WHEN "more"
        OPEN I-O S
        PERFORM CHECK-STATUS
        MOVE N TO I
        MOVE N TO K
        ADD 49 TO K
        PERFORM UNTIL I > K
            PERFORM FILL-RECORD
            WRITE S-REC
            PERFORM CHECK-STATUS
            ADD 1 TO I
        END-PERFORM
        CLOSE S
    END-EVALUATE
    STOP RUN.

FILL-RECORD.
    MOVE I TO S-ID
    MOVE C7 TO CITY
    MOVE CITY TO S-CITY
    ADD 1 TO C7
    IF C7 = 7 MOVE 0 TO C7 END-IF
    MOVE S-ID TO S-NAME
    MOVE ALL "w" TO S-PAD.

CHECK-STATUS.
    IF FS NOT = "00" AND FS NOT = "02" AND FS NOT = "23"
        DISPLAY "status " FS " at " S-ID
        STOP RUN RETURNING 3
    END-IF.

STARTED.
    OPEN OUTPUT FLAG
    MOVE "started" TO FLAG-LINE
    WRITE FLAG-LINE
    CLOSE FLAG.
