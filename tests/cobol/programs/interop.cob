*> interop: moves 40-byte records between a RECORD SEQUENTIAL file and an
*> indexed file with three keys (the prime key, a key with duplicates and a
*> split key), for the exchange with tessu.
*>   interop load SEQ     OPEN OUTPUT, then WRITE every record of SEQ
*>   interop slow SEQ     OPEN I-O, WRITE every record of SEQ, again and
*>                        again with new keys (until killed)
*>   interop read K OUT   START >= LOW-VALUES on key K (0, 1, 2), READ NEXT to the
*>                        end, each record written to OUT
*>   interop find SEQ     READ by each key the records of SEQ; displays
*>                        the number found by each key
*>   interop statuses SEQ OPEN OUTPUT, then WRITE every record of SEQ;
*>                        displays the number and status of each WRITE
*>                        that does not give 00, then the CLOSE status
IDENTIFICATION DIVISION.
PROGRAM-ID. interop.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT IX ASSIGN TO "interop.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS IX-ID
        ALTERNATE RECORD KEY IS IX-CITY WITH DUPLICATES
        ALTERNATE RECORD KEY IS IX-NAME-ID = IX-NAME IX-ID
        FILE STATUS IS FS.
    SELECT SQ ASSIGN TO SEQ-NAME
        ORGANIZATION RECORD SEQUENTIAL
        FILE STATUS IS FS-SEQ.
DATA DIVISION.
FILE SECTION.
FD IX.
01 IX-REC.
   05 IX-ID   PIC X(6).
   05 IX-CITY PIC X(8).
   05 IX-NAME PIC X(10).
   05 IX-REST PIC X(16).
FD SQ.
01 SQ-REC PIC X(40).
WORKING-STORAGE SECTION.
01 FS      PIC XX.
01 FS-SEQ  PIC XX.
01 WHAT    PIC X(8).
01 SEQ-NAME PIC X(200).
01 K       PIC X(4).
01 ROUND   PIC 9(3) VALUE 0.
01 FOUND   PIC 9(6) OCCURS 3.
01 SAVED   PIC X(40).
01 N       PIC 9(5) VALUE 0.
PROCEDURE DIVISION.
    ACCEPT WHAT FROM ARGUMENT-VALUE
    EVALUATE WHAT
    WHEN "load"
        ACCEPT SEQ-NAME FROM ARGUMENT-VALUE
        OPEN INPUT SQ
        OPEN OUTPUT IX
        PERFORM COPY-IN
        CLOSE IX SQ
    WHEN "slow"
        ACCEPT SEQ-NAME FROM ARGUMENT-VALUE
        OPEN I-O IX
        PERFORM UNTIL ROUND = 999
            ADD 1 TO ROUND
            OPEN INPUT SQ
            PERFORM COPY-IN
            CLOSE SQ
        END-PERFORM
        CLOSE IX
    WHEN "read"
        ACCEPT K FROM ARGUMENT-VALUE
        ACCEPT SEQ-NAME FROM ARGUMENT-VALUE
        OPEN INPUT IX
        OPEN OUTPUT SQ
        EVALUATE K
        WHEN "0"
            MOVE LOW-VALUES TO IX-ID
            START IX KEY IS >= IX-ID
        WHEN "1"
            MOVE LOW-VALUES TO IX-CITY
            START IX KEY IS >= IX-CITY
        WHEN "2"
            MOVE LOW-VALUES TO IX-NAME IX-ID
            START IX KEY IS >= IX-NAME-ID
        END-EVALUATE
        IF FS NOT = "00" DISPLAY "start " FS STOP RUN RETURNING 1 END-IF
        PERFORM UNTIL FS NOT = "00" AND NOT = "02"
            READ IX NEXT
            IF FS = "00" OR "02"
                WRITE SQ-REC FROM IX-REC
            END-IF
        END-PERFORM
        IF FS NOT = "10" DISPLAY "read " FS STOP RUN RETURNING 1 END-IF
        CLOSE IX SQ
    WHEN "find"
        ACCEPT SEQ-NAME FROM ARGUMENT-VALUE
        OPEN INPUT SQ IX
        MOVE 0 TO FOUND(1) FOUND(2) FOUND(3)
        PERFORM UNTIL FS-SEQ NOT = "00"
            READ SQ
            IF FS-SEQ = "00"
                MOVE SQ-REC TO IX-REC
                READ IX KEY IS IX-ID
                IF FS = "00" AND IX-REC = SQ-REC ADD 1 TO FOUND(1) END-IF
                MOVE SQ-REC TO IX-REC
                READ IX KEY IS IX-NAME-ID
                IF FS = "00" AND IX-REC = SQ-REC ADD 1 TO FOUND(3) END-IF
                MOVE SQ-REC TO IX-REC
                READ IX KEY IS IX-CITY
                IF (FS = "00" OR "02") AND IX-CITY = SQ-REC(7:8)
                    ADD 1 TO FOUND(2)
                END-IF
            END-IF
        END-PERFORM
        DISPLAY "found " FOUND(1) " " FOUND(2) " " FOUND(3)
        CLOSE SQ IX
    WHEN "statuses"
        ACCEPT SEQ-NAME FROM ARGUMENT-VALUE
        OPEN INPUT SQ
        OPEN OUTPUT IX
        MOVE "00" TO FS-SEQ
        PERFORM UNTIL FS-SEQ NOT = "00"
            READ SQ
            IF FS-SEQ = "00"
                ADD 1 TO N
                WRITE IX-REC FROM SQ-REC
                IF FS NOT = "00" DISPLAY N " " FS END-IF
            END-IF
        END-PERFORM
        CLOSE IX
        DISPLAY "close " FS
        CLOSE SQ
    END-EVALUATE
    STOP RUN.

COPY-IN.
    MOVE "00" TO FS-SEQ
    PERFORM UNTIL FS-SEQ NOT = "00"
        READ SQ
        IF FS-SEQ = "00"
            MOVE SQ-REC TO IX-REC
            IF ROUND > 0
                MOVE ROUND TO IX-ID(1:3)
            END-IF
            WRITE IX-REC
            IF FS NOT = "00" AND NOT = "02"
                DISPLAY "write " FS " " IX-ID
                STOP RUN RETURNING 1
            END-IF
        END-IF
    END-PERFORM.
