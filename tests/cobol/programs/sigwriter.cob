*> sigwriter: changes a file with three keys in a loop until it is stopped.
*>   sigwriter output N   OPEN OUTPUT, WRITE records 1..N, CLOSE
*>   sigwriter io FROM    OPEN I-O, make the file "started", then round
*>                        after round from record FROM on: WRITE a new
*>                        record, every third round READ and REWRITE an
*>                        older one with another city, every fifth DELETE
*>                        one; ends after 10,000,000 rounds
*>   sigwriter fill FROM  OPEN OUTPUT, make the file "started", then WRITE
*>                        records FROM, FROM + 1, .. (10,000,000 at most)
*>   sigwriter more FROM  OPEN I-O, WRITE 50 records from FROM on, CLOSE
*> A status other than 00, 02 or 23 ends the program with code 3.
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
01 N      PIC 9(8) VALUE 0.
01 I      PIC 9(8).
01 K      PIC 9(8).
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
        PERFORM VARYING I FROM N BY 1 UNTIL I > 10000000
            PERFORM FILL-RECORD
            WRITE S-REC
            PERFORM CHECK-STATUS
        END-PERFORM
        CLOSE S
    WHEN "io"
        OPEN I-O S
        PERFORM CHECK-STATUS
        PERFORM STARTED
        PERFORM VARYING I FROM N BY 1 UNTIL I > 10000000
            PERFORM FILL-RECORD
            WRITE S-REC
            PERFORM CHECK-STATUS
            IF FUNCTION MOD(I, 3) = 0
                COMPUTE K = I / 2
                MOVE K TO S-ID
                READ S
                PERFORM CHECK-STATUS
                IF FS = "00" OR FS = "02"
                    MOVE FUNCTION MOD(I, 5) TO S-CITY
                    MOVE ALL "r" TO S-PAD
                    REWRITE S-REC
                    PERFORM CHECK-STATUS
                END-IF
            END-IF
            IF FUNCTION MOD(I, 5) = 0
                COMPUTE K = I / 3
                MOVE K TO S-ID
                DELETE S
                PERFORM CHECK-STATUS
            END-IF
        END-PERFORM
        CLOSE S
    WHEN "more"
        OPEN I-O S
        PERFORM CHECK-STATUS
        COMPUTE K = N + 49
        PERFORM VARYING I FROM N BY 1 UNTIL I > K
            PERFORM FILL-RECORD
            WRITE S-REC
            PERFORM CHECK-STATUS
        END-PERFORM
        CLOSE S
    END-EVALUATE
    STOP RUN.

FILL-RECORD.
    MOVE I TO S-ID
    MOVE FUNCTION MOD(I, 7) TO S-CITY
    MOVE I TO S-NAME
    MOVE ALL "w" TO S-PAD.

CHECK-STATUS.
    IF FS NOT = "00" AND FS NOT = "02" AND FS NOT = "23"
        DISPLAY "status " FS " at " I
        STOP RUN RETURNING 3
    END-IF.

STARTED.
    OPEN OUTPUT FLAG
    MOVE "started" TO FLAG-LINE
    WRITE FLAG-LINE
    CLOSE FLAG.
