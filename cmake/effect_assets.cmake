# Makes the editor's built-in material with FFmpeg (run with cmake -P):
# synthesised sound effects and music, and stickers drawn from formulas.
# Arguments: FFMPEG (the program) and OUT (the resources folder).
cmake_minimum_required(VERSION 3.25)

function(ff out)
  execute_process(COMMAND "${FFMPEG}" -hide_banner -loglevel error -y ${ARGN} "${out}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE "${out}")
    message(FATAL_ERROR "effect asset ${out}: ${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${OUT}/sfx" "${OUT}/music" "${OUT}/stickers")
set(AAC -c:a aac -b:a 128k)
set(SR s=48000)

# --- sound effects ----------------------------------------------------------------
ff("${OUT}/sfx/ding.m4a" -f lavfi
   -i "aevalsrc='0.6*(sin(2*PI*1760*t)+0.4*sin(2*PI*3520*t))*exp(-5*t)':${SR}:d=1.2:c=stereo" ${AAC})
ff("${OUT}/sfx/whoosh.m4a" -f lavfi -i "anoisesrc=d=0.9:c=pink:r=48000:a=1"
   -af "bandpass=f=1200:w=1500,volume=40dB,volume='sin(PI*t/0.9)':eval=frame,afade=t=in:d=0.3,afade=t=out:st=0.5:d=0.4,alimiter=limit=0.8,pan=stereo|c0=c0|c1=c0"
   ${AAC})
ff("${OUT}/sfx/boem.m4a" -f lavfi
   -i "aevalsrc='0.9*sin(2*PI*(45*t+2.5*(1-exp(-10*t))))*exp(-3.5*t)':${SR}:d=1.5:c=stereo" ${AAC})
ff("${OUT}/sfx/toeter.m4a" -f lavfi
   -i "aevalsrc='(0.25*sgn(sin(2*PI*370*t))+0.2*sin(2*PI*740*t))*(between(t,0.02,0.28)+between(t,0.38,0.9))':${SR}:d=1:c=stereo"
   -af "lowpass=f=2500,afade=t=out:st=0.8:d=0.2" ${AAC})
ff("${OUT}/sfx/fail.m4a" -f lavfi
   -i "aevalsrc='0.5*(sin(2*PI*392*t)*lt(t,0.33)+sin(2*PI*370*t)*between(t,0.38,0.71)+sin(2*PI*349*t)*between(t,0.76,1.09)+sin(2*PI*(330*t+1.2*sin(2*PI*6*t)))*between(t,1.14,2))':${SR}:d=2.1:c=stereo"
   -af "afade=t=out:st=1.7:d=0.4" ${AAC})
ff("${OUT}/sfx/applaus.m4a" -f lavfi -i "anoisesrc=d=2.5:c=white:r=48000:a=0.6"
   -af "highpass=f=700,volume='0.3+0.7*abs(sin(13*t)*sin(7.3*t+1)*sin(23*t+2))':eval=frame,afade=t=in:d=0.2,afade=t=out:st=1.7:d=0.8,pan=stereo|c0=c0|c1=c0"
   ${AAC})

# --- music: two short loops ---------------------------------------------------------
# Four chords of two seconds each, softly plucked twice a second.
ff("${OUT}/music/Rustig.m4a" -f lavfi
   -i "aevalsrc='0.12*exp(-1.5*mod(t,0.5))*(if(lt(mod(t,8),2),sin(2*PI*220*t)+sin(2*PI*261.63*t)+sin(2*PI*329.63*t),if(lt(mod(t,8),4),sin(2*PI*174.61*t)+sin(2*PI*220*t)+sin(2*PI*261.63*t),if(lt(mod(t,8),6),sin(2*PI*261.63*t)+sin(2*PI*329.63*t)+sin(2*PI*392*t),sin(2*PI*196*t)+sin(2*PI*246.94*t)+sin(2*PI*293.66*t)))))':${SR}:d=8:c=stereo"
   ${AAC})
# A kick on every beat at 120 bpm under a pulsing bass line.
ff("${OUT}/music/Energie.mp3" -f lavfi
   -i "aevalsrc='0.7*sin(2*PI*(55*t+1.5*(1-exp(-25*mod(t,0.5)))))*exp(-9*mod(t,0.5))+0.18*sgn(sin(2*PI*if(lt(mod(t,4),2),110,98)*t))*exp(-6*mod(t+0.25,0.5))':${SR}:d=8:c=stereo"
   -c:a libmp3lame -b:a 160k)

# --- stickers: 256x256 pictures with transparency -------------------------------------
set(CANVAS "color=c=black@0:s=256x256,format=rgba")
set(HEART "lte(pow(pow((X-128)/95,2)+pow((110-Y)/95,2)-1,3)-pow((X-128)/95,2)*pow((110-Y)/95,3),0)")
ff("${OUT}/stickers/Hart.png" -f lavfi -i "${CANVAS}" -vf "geq=r=235:g=48:b=80:a='255*${HEART}'" -frames:v 1)
set(STAR "lte(hypot(X-128,Y-132)/118,0.42+0.58*pow(abs(cos(2.5*(atan2(Y-132,X-128)+PI/2))),6))")
ff("${OUT}/stickers/Ster.png" -f lavfi -i "${CANVAS}" -vf "geq=r=255:g=200:b=40:a='255*${STAR}'" -frames:v 1)
set(DISC "lte(hypot(X-128,Y-128),118)")
set(DARK "bitor(lte(hypot(X-90,Y-98),16),bitor(lte(hypot(X-166,Y-98),16),lte(abs(hypot(X-128,Y-120)-66),9)*gte(Y,150)))")
ff("${OUT}/stickers/Smiley.png" -f lavfi -i "${CANVAS}"
   -vf "geq=r='255-215*${DARK}':g='214-190*${DARK}':b='40-20*${DARK}':a='255*${DISC}'" -frames:v 1)
